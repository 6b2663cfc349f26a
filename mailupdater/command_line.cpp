#include "mailupdater/command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mailupdater/upgrade_list.h"

namespace {

constexpr char kOptions[] = "M:m:v:";

// Leading decimal digits as strtol reads them (text that is no number reads as 0), held to the
// 32-bit range the appliance's long has, so that an overlong number reads the same on every
// host.
std::int32_t ReadNumber(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

}  // namespace

void PrintUsage() {
    std::puts("Mail Depot Updater");
    std::puts(
        "options : \n\t      -M : major version\n\t      -m : minor version\n\t      -v : version");
}

int ParseArgv(int argc, char** argv) {
    Version version = {-1, -1, -1};
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
            case 'M':
                version.major_version = ReadNumber(optarg);
                break;
            case 'm':
                version.minor_version = ReadNumber(optarg);
                break;
            case 'v':
                version.build_number = ReadNumber(optarg);
                break;
            default:
                PrintUsage();
                return -1;
        }
    }
    g_Version = version;
    if (version.major_version < 0 || version.minor_version < 0 || version.build_number < 0) {
        std::puts("version can't smaller than 0");
        return -1;
    }
    return 0;
}
