// /bin/ps of the simulated appliance: the process list in the layout the appliance's tools read,
// one process per line with its process id first and its whole command line last.
//
//   ps [-I] [-w[w...]] [-e] [-A] [-a] [-x]
//
// Every process is always listed (-e, -A, -a and -x change nothing); -I, the appliance's own
// option, is accepted and changes nothing either. Lines are cut at 80 columns, at 132 with one
// -w and not at all with two or more, so "ps -Iwww" shows whole command lines.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::size_t width = 80;  // 0: unlimited
};

struct Process {
    int pid = 0;
    unsigned uid = 0;
    char state = '?';
    unsigned long vszKiB = 0;
    std::string command;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    int wide = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
        for (char flag : arg.substr(1)) {
            switch (flag) {
                case 'w':
                    ++wide;
                    break;
                case 'I':
                case 'e':
                case 'A':
                case 'a':
                case 'x':
                    break;
                default:
                    return std::nullopt;
            }
        }
    }
    options.width = wide == 0 ? 80 : wide == 1 ? 132 : 0;
    return options;
}

// What a /proc file holds, or as much as could be read: a process that ends while it is read
// makes read fail (ESRCH), which for a listing only means the process is gone.
std::string ReadWhole(const std::string& path) {
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

// The command line with its arguments joined by blanks; "[name]" for kernel threads and
// processes whose command line is gone (zombies).
std::string CommandOf(int pid, const std::string& stat) {
    std::string cmdline = ReadWhole("/proc/" + std::to_string(pid) + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    if (!cmdline.empty()) {
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        return cmdline;
    }
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "[?]";
    return "[" + stat.substr(open + 1, close - open - 1) + "]";
}

std::optional<Process> ReadProcess(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWhole(base + "/stat");
    if (stat.empty()) return std::nullopt;  // ended while listing
    Process process;
    process.pid = pid;
    // Fields after the command name, which may itself hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        std::vector<std::string> rest;
        while (fields >> field) rest.push_back(field);
        if (!rest.empty()) process.state = rest[0][0];
        // vsize (bytes) is field 23 of the whole line, the 21st after the name.
        if (rest.size() > 20) process.vszKiB = std::strtoul(rest[20].c_str(), nullptr, 10) / 1024;
    }
    std::istringstream status(ReadWhole(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            process.uid = static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
            break;
        }
    }
    process.command = CommandOf(pid, stat);
    return process;
}

// User names from /etc/passwd; a uid without an entry is shown as a number.
std::map<unsigned, std::string> ReadUserNames() {
    std::map<unsigned, std::string> names;
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        std::istringstream fields(line);
        std::string name, password, uid;
        if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
            std::getline(fields, uid, ':') && !uid.empty()) {
            names.emplace(static_cast<unsigned>(std::strtoul(uid.c_str(), nullptr, 10)), name);
        }
    }
    return names;
}

std::vector<int> ListPids() {
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

void PrintLine(std::string line, std::size_t width) {
    if (width != 0 && line.size() > width) line.resize(width);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: ps [-I] [-w[w...]] [-e] [-A] [-a] [-x]\n");
        return 1;
    }
    if (access("/proc/self/stat", R_OK) != 0) {
        std::fprintf(stderr, "ps: /proc is not mounted\n");
        return 1;
    }
    const auto users = ReadUserNames();
    PrintLine("  PID USER        VSZ STAT COMMAND", options->width);
    for (int pid : ListPids()) {
        const auto process = ReadProcess(pid);
        if (!process) continue;
        const auto user = users.find(process->uid);
        const std::string userText =
            user != users.end() ? user->second : std::to_string(process->uid);
        char head[64];
        std::snprintf(head, sizeof head, "%5d %-8.8s %6lu %-4c ", process->pid, userText.c_str(),
                      process->vszKiB, process->state);
        PrintLine(head + process->command, options->width);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
