// JSON for the simulator's event stream: one object per line, keys in the
// order they were added, so that two runs can be compared line by line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuvi::host {

// A JSON string literal, quotes included. The text is UTF-8 and is passed
// through; quotes, backslashes and control characters are escaped.
std::string JsonQuote(std::string_view text);

class JsonObject {
public:
    JsonObject& Str(std::string_view key, std::string_view value);
    JsonObject& Int(std::string_view key, int64_t value);
    JsonObject& Bool(std::string_view key, bool value);
    // A value that is already JSON (an array or an object).
    JsonObject& Raw(std::string_view key, std::string_view json);

    bool Empty() const { return members_.empty(); }
    std::string Text() const;

private:
    std::vector<std::string> members_;  // "key":value
};

class JsonArray {
public:
    JsonArray& Str(std::string_view value);
    JsonArray& Int(int64_t value);
    JsonArray& Raw(std::string_view json);
    std::string Text() const;

private:
    std::vector<std::string> values_;
};

}  // namespace zuvi::host
