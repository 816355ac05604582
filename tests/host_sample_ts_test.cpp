// The sample stream shipped in tools/sample is what the generator writes:
// regenerated in memory, it matches the committed file byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/make-sample-ts/sample_stream.h"
#include "tools/ts/stream_writer.h"
#include "tools/ts/packet_reader.h"

namespace {

// The committed bytes are read in one go and held against a stream generated in memory, so the
// generator cannot change unnoticed.
TEST(SampleTsTest, CommittedFileMatchesTheGenerator) {
    const std::string path = std::string(ZUVI_SOURCE_ROOT) + "/tools/sample/sample.ts";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "cannot read " << path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const std::vector<uint8_t> generated = zuvi::ts::GenerateSampleTs();

    ASSERT_EQ(file.size(), generated.size())
        << "regenerate it: make-sample-ts tools/sample/sample.ts";
    // Starting at file.size() stands for no difference. The loop replaces it with the first
    // unequal index, so a failure prints one offset instead of two whole vectors.
    size_t first_difference = file.size();
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != generated[i]) {
            first_difference = i;
            break;
        }
    }
    EXPECT_EQ(first_difference, file.size())
        << "regenerate it: make-sample-ts tools/sample/sample.ts";
    EXPECT_LT(file.size(), 40u * 1024);
}

// Both calls run in one process, so state carried over from the first, such as a running counter,
// would show.
TEST(SampleTsTest, GeneratingTwiceGivesTheSameBytes) {
    EXPECT_EQ(zuvi::ts::GenerateSampleTs(), zuvi::ts::GenerateSampleTs());
}

}  // namespace
