// A task scheduler hook for the tests, installed under names that say how it behaves:
//
//   <name>@<major>.<minor>   answers --sdk-mod-ver with "<major>.<minor>"
//   a name holding "sleep"   sleeps 10 seconds in --pre and --post (a hook that hangs)
//
// Every run appends to /tmp/hooks/<name>.log: "start <argument>", for --pre and --post its whole
// environment (sorted, one "NAME=value" per line), then "end <argument>".
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string argument = argv[1];
    std::ofstream log("/tmp/hooks/" + name + ".log", std::ios::app);
    log << "start " << argument << "\n" << std::flush;
    if (argument == "--sdk-mod-ver") {
        const size_t at = name.rfind('@');
        std::printf("%s\n", at == std::string::npos ? "none" : name.substr(at + 1).c_str());
    } else {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        std::sort(variables.begin(), variables.end());
        for (const auto& variable : variables) log << variable << "\n";
        log << std::flush;
        if (name.find("sleep") != std::string::npos) sleep(10);
    }
    log << "end " << argument << "\n";
    return 0;
}
