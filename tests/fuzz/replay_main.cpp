// Runs a fuzz target over every file of the folders named on its command
// line once: the checked-in corpora as a test of their own (make test,
// under Wine; make sanitize, natively). The fuzzer itself (make fuzz) links
// libFuzzer's main instead.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    fclose(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string dir = argv[i];
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "no corpus at %s\n", dir.c_str());
            return 1;
        }
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            std::vector<uint8_t> bytes;
            const std::string path = dir + "\\" + found.cFileName;
            if (!ReadWhole(path, &bytes)) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++inputs;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    if (inputs == 0) {
        fprintf(stderr, "no input to replay\n");
        return 1;
    }
    printf("%d passed, 0 failed\n", inputs);
    return 0;
}
