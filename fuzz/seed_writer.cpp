/*
 * Looks through the arguments for the seed flag and, at the first match, writes each seed as one
 * file in the named directory and ends the process; without a match it returns.
 */
#include "fuzz/seed_writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zuvi_fuzz {

void WriteSeedsIfAsked(int argc, char** argv, std::vector<Seed> (*seeds)()) {
    static const char kFlag[] = "-write_seeds=";
    for (int i = 1; i < argc; ++i) {
        // sizeof counts the closing null, hence the minus 1: 13 characters are compared and the
        // rest is the directory.
        if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) != 0) continue;
        const std::string dir = argv[i] + sizeof kFlag - 1;
        // The result is ignored because the directory may exist already.
        mkdir(dir.c_str(), 0777);
        int written = 0;
        for (const Seed& seed : seeds()) {
            const std::string path = dir + "/" + seed.first;
            FILE* file = std::fopen(path.c_str(), "wb");
            // fclose is checked too, as buffered bytes may be written only then.
            if (file == nullptr ||
                std::fwrite(seed.second.data(), 1, seed.second.size(), file) !=
                    seed.second.size() ||
                std::fclose(file) != 0) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                std::exit(1);
            }
            ++written;
        }
        std::fprintf(stderr, "%d seeds written to %s\n", written, dir.c_str());
        std::exit(0);
    }
}

}  // namespace zuvi_fuzz
