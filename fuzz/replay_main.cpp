// Runs the fuzz target once over every file named on the command line, or in a folder named
// there, so the corpus is checked by every normal test run without a fuzzing engine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Gathers all paths before running one, so a bad argument ends the program with 1 and no input
// run. The target's return value is ignored: an input fails by ending the process.
int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        // With an error_code a missing path gives false instead of an exception, and so reaches
        // the message below.
        if (fs::is_directory(argv[i], error)) {
            for (const auto &entry : fs::directory_iterator(argv[i]))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (fs::is_regular_file(argv[i], error)) {
            inputs.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr, "replay: %s: no such file or folder\n", argv[i]);
            return 1;
        }
    }
    // An empty folder counts as a failure, or a misplaced corpus would pass unnoticed.
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs to run (usage: %s corpus-folder-or-file...)\n",
                     argv[0]);
        return 1;
    }
    // The order of a directory iterator is unspecified; sorting makes runs repeatable.
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path &path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
        // A failed open sets failbit but not eofbit.
        if (!file.eof() && file.fail()) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        // Printed before the call, so that when the target aborts the last line names the input.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
