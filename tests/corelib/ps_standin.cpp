// A stand-in for the appliance's /bin/ps, which takes the option -I (with or without extra
// letters such as "www"): one header line, then one line per process that starts with its pid,
// followed by the user, size, state and the command line. Any other option is refused, as the
// development machine's ps refuses -I.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || std::strncmp(argv[1], "-I", 2) != 0) {
        std::fprintf(stderr, "ps: unsupported option\n");
        return 1;
    }
    std::printf("  PID USER       VSZ STAT COMMAND\n");
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 1;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && !in.good()) continue;  // the process is gone
        while (!command.empty() && command.back() == '\0') command.pop_back();
        for (char& c : command) {
            if (c == '\0') c = ' ';
        }
        if (command.empty()) command = "[kernel]";
        std::printf("%5s root         0 S    %s\n", entry->d_name, command.c_str());
    }
    closedir(proc);
    return 0;
}
