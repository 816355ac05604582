#include "tools/bdaext-host/output/json.h"

#include <cstdio>

namespace zuvi::host {

std::string JsonQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
    return Raw(key, JsonQuote(value));
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
    return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
    return Raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
    std::string member = JsonQuote(key);
    member += ':';
    member += json;
    members_.push_back(std::move(member));
    return *this;
}

std::string JsonObject::Text() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
        if (i != 0) out += ',';
        out += members_[i];
    }
    out += '}';
    return out;
}

JsonArray& JsonArray::Str(std::string_view value) { return Raw(JsonQuote(value)); }

JsonArray& JsonArray::Int(int64_t value) { return Raw(std::to_string(value)); }

JsonArray& JsonArray::Raw(std::string_view json) {
    values_.emplace_back(json);
    return *this;
}

std::string JsonArray::Text() const {
    std::string out = "[";
    for (size_t i = 0; i < values_.size(); ++i) {
        if (i != 0) out += ',';
        out += values_[i];
    }
    out += ']';
    return out;
}

}  // namespace zuvi::host
