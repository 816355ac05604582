// make-sample-ts FILE: writes the sample transport stream to FILE.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/make-sample-ts/sample_stream.h"
#include "tools/ts/stream_writer.h"

int main(int argc, char** argv) {
    // An option is never taken for the file to write.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: make-sample-ts FILE\nWrites the sample transport stream to FILE.\n");
        return 0;
    }
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: make-sample-ts FILE\n");
        return 2;
    }
    const std::vector<uint8_t> stream = zuvi::ts::GenerateSampleTs();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "make-sample-ts: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "make-sample-ts: writing %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
