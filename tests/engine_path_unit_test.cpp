// Where the engine library is looked for: the executable's directory, the
// 260-unit buffer, and the paths that name nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ci/engine_path.h"
#include "sim/text.h"

namespace {

using testkit::WString;

// Each case feeds an executable path and the length the system reported to
// EnginePathFromExecutable, which rewrites the buffer in place, then checks whether it named an
// engine and, if so, which path.
struct PathCase {
    const char* name;
    WString executable;
    bool cutShort;  // GetModuleFileNameW filled the buffer
    bool named;
    WString engine;
};

// Found by GoogleTest through argument-dependent lookup, so a failure prints the case's name
// instead of the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

WString W(const char* text) { return testkit::utf8ToUtf16(text); }

// A directory that leaves exactly `spare` units after "<dir>\": the engine's
// 17 letters and its NUL need 18.
WString DirectoryLeaving(size_t spare) {
    // The 4 are "C:\" and the closing backslash. With 260 units and spare 18 the directory takes
    // 242; 17 letters and the NUL fill the buffer exactly.
    return WString(1, 'C') + W(":\\") + WString(kEnginePathChars - spare - 4, 'd') + W("\\");
}

class EnginePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(EnginePath, BesideTheExecutableOrNothing) {
    const PathCase& c = GetParam();
    WCHAR path[kEnginePathChars];
    // Non-zero filler, so a result written without its NUL would not compare equal.
    std::memset(path, 0xEE, sizeof path);
    const size_t n = std::min(c.executable.size(), static_cast<size_t>(kEnginePathChars - 1));
    std::memcpy(path, c.executable.data(), n * sizeof(WCHAR));
    path[n] = 0;
    // A cut-short case reports the full buffer size over a short, valid path, so only the length
    // can cause the refusal; an empty path reports 0.
    const DWORD length = c.cutShort ? kEnginePathChars : static_cast<DWORD>(n);
    ASSERT_EQ(EnginePathFromExecutable(path, length), c.named);
    if (c.named) {
        EXPECT_EQ(WString(path), c.engine);
    }
}

std::vector<PathCase> PathCases() {
    return {
        {"InItsDirectory", W("C:\\Program Files\\Host\\host.exe"), false, true,
         W("C:\\Program Files\\Host\\HalvaneEngine.dll")},
        {"NoDirectory", W("host.exe"), false, true, W("HalvaneEngine.dll")},
        {"NotRead", W(""), false, false, W("")},
        {"CutShort", W("C:\\Host\\host.exe"), true, false, W("")},
        {"FitsExactly", DirectoryLeaving(18) + W("h.exe"), false, true,
         DirectoryLeaving(18) + W("HalvaneEngine.dll")},
        {"OneUnitTooLong", DirectoryLeaving(17) + W("h.exe"), false, false, W("")},
    };
}

INSTANTIATE_TEST_SUITE_P(Paths, EnginePath, ::testing::ValuesIn(PathCases()),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             // Becomes part of the test's name, so names must be unique and hold
                             // only letters, digits or underscores.
                             return info.param.name;
                         });

}  // namespace
