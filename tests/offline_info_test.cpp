// The library as a host first meets it: loaded from beside the host program,
// its three exports looked up by name, and the capability record it reports
// before any instance exists.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/plugin_loader.h"

namespace {

constexpr size_t kInfoSize = 33;
constexpr std::array<uint8_t, kInfoSize> kOfflineInfo = {
    0x21, 0x00, 0x00, 0x00,                          // size: 33
    0x00, 0x00, 0x00, 0x00,                          // zero
    0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00,  // CI available, fixed bytes
    0xFF, 0xFF, 0xFF, 0xFF,                          // device configuration
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // zero
};

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
        text += ' ';
    }
    return text;
}

TEST(OfflineInfoTest, ExportsTheThreeEntryPointsByName) {
    testkit::PluginLibrary library;

    EXPECT_EQ(library.error(), "") << library.path();
    EXPECT_NE(library.getOfflineInfo, nullptr);
    EXPECT_NE(library.create, nullptr);
    EXPECT_NE(library.destroy, nullptr);
}

TEST(OfflineInfoTest, ReportsTheSameRecordWhateverTheFirstArgument) {
    testkit::PluginLibrary library;
    ASSERT_TRUE(library.loaded()) << library.path() << ": " << library.error();

    const uintptr_t firstArguments[] = {
        0, 1, 0x7FFFFFFF, 0xFFFFFFFF, UINTPTR_MAX, reinterpret_cast<uintptr_t>(&library),
    };
    for (uintptr_t first : firstArguments) {
        SCOPED_TRACE(testing::Message() << "first argument 0x" << std::hex << first);
        // The host's buffer, with stale bytes and a guard behind the record.
        std::array<uint8_t, kInfoSize + 8> buffer;
        buffer.fill(0xA5);

        uint8_t result =
            library.getOfflineInfo(first, reinterpret_cast<BdaExtInfo*>(buffer.data()));

        EXPECT_EQ(result, 1);
        EXPECT_EQ(0, std::memcmp(buffer.data(), kOfflineInfo.data(), kInfoSize)) << Hex(buffer);
        for (size_t i = kInfoSize; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xA5) << "wrote past the record at byte " << i;
        }
    }
}

}  // namespace
