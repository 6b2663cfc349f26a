// A daemon of the simulated appliance that reads /etc/resolv.conf and re-reads it on a hang-up
// signal, as the dynamic-DNS daemon and the network service do. It serves nothing; it records
// what a reload would have seen. Installed under a daemon's name (/usr/sbin/ddnsd ...), it
// takes its file names from that name:
//
//   /var/run/<name>.pid      its pid, written at start
//   /var/run/<name>.signals  one line per SIGHUP: HUP <count> <first line of /etc/resolv.conf>
//                            ("-" when the file cannot be read); and one line USR1 per SIGUSR1,
//                            a marker: a hang-up sent before it is on a line above it, also
//                            when both were pending at once
//
// It stays in front (start it in the background); SIGTERM ends it, the pid file stays.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t gHangups = 0;
volatile sig_atomic_t gMarks = 0;
volatile sig_atomic_t gTerminate = 0;

std::string FirstResolverLine() {
    std::ifstream resolver("/etc/resolv.conf");
    std::string line;
    if (!std::getline(resolver, line)) return "-";
    return line;
}

bool Append(const std::string& path, const std::string& text, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string base = "/var/run/" + name;

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction action {};
    action.sa_handler = [](int) { gHangups = gHangups + 1; };
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = [](int) { gMarks = gMarks + 1; };
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = [](int) { gTerminate = 1; };
    sigaction(SIGTERM, &action, nullptr);

    // Signals are blocked until the pid file is complete, so none is lost to a half-started
    // daemon.
    if (!Append(base + ".pid", std::to_string(getpid()) + "\n", O_TRUNC)) {
        std::perror("pid file");
        return 1;
    }
    sigset_t waiting;
    sigemptyset(&waiting);
    const std::string record = base + ".signals";
    int hangups = 0;
    int marks = 0;
    while (gTerminate == 0) {
        sigsuspend(&waiting);
        // Hang-ups first: the kernel delivers the lower signal number first when both are
        // pending, and a marker is only ever sent after the hang-ups it is to follow.
        while (hangups < gHangups) {
            ++hangups;
            const std::string line =
                "HUP " + std::to_string(hangups) + " " + FirstResolverLine() + "\n";
            if (!Append(record, line, O_APPEND)) std::perror("record");
        }
        while (marks < gMarks) {
            ++marks;
            if (!Append(record, "USR1\n", O_APPEND)) std::perror("record");
        }
    }
    return 0;
}
