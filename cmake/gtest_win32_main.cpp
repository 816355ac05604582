// main of the Windows build's test programs, in place of gtest_main. Their
// output is unbuffered, so that a program that dies keeps what it printed
// (the C runtime buffers whole blocks on a pipe); and main marks that it was
// reached in the file ZUVI_WINE_MAIN_MARK names, which the runner under Wine
// (cmake/wine-run.sh) reads when the program failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

void MarkMainReached() {
    const char* path = std::getenv("ZUVI_WINE_MAIN_MARK");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* mark = std::fopen(path, "w")) {
        std::fputs("main\n", mark);
        std::fclose(mark);
    }
}

}  // namespace

int main(int argc, char** argv) {
    MarkMainReached();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::printf("Running main() from %s\n", __FILE__);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
