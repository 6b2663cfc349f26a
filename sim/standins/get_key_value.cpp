// /bin/get_key_value of the simulated appliance: prints the value of one key of a key-value file,
// read by the system's own key-value reader, followed by a newline.
//
//   get_key_value <file> <key>
//
// Exit status 0 when the key has a value, 1 when it has none or the file cannot be read, 2 for a
// wrong call.
#include <cstdio>
#include <vector>

#include "corelib/keyvalue_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: get_key_value <file> <key>\n");
        return 2;
    }
    const int needed = KVLIBCFileGetKeyValue(argv[1], argv[2], nullptr, 0, 0);
    if (needed <= 0) return 1;
    std::vector<char> value(static_cast<std::size_t>(needed));
    if (KVLIBCFileGetKeyValue(argv[1], argv[2], value.data(), value.size(), 0) <= 0) return 1;
    std::printf("%s\n", value.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
