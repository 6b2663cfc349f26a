// The cron daemon of the simulated appliance: it runs nothing, but behaves as the system's
// tools expect of crond. It writes its pid to /var/run/crond.pid and, for every hang-up signal
// (the request to reload /etc/crontab), appends one line to /var/run/crond.hup:
//
//   HUP <count> <lines of /etc/crontab at that moment>
//
//   crond [-f]
//
// Without -f it detaches (new session, standard streams on /dev/null) and the starting process
// exits once the pid file is written, so the pid file is in place when "crond" returns.
// SIGTERM ends it; the pid file is left behind, as the real daemon leaves it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr char kPidFile[] = "/var/run/crond.pid";
constexpr char kHupRecord[] = "/var/run/crond.hup";
constexpr char kCrontab[] = "/etc/crontab";

volatile sig_atomic_t gHangups = 0;
volatile sig_atomic_t gTerminate = 0;

void OnHangup(int) {
    gHangups = gHangups + 1;
}
void OnTerminate(int) {
    gTerminate = 1;
}

bool WritePidFile() {
    FILE* file = std::fopen(kPidFile, "w");
    if (file == nullptr) return false;
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    return std::fclose(file) == 0;
}

int CrontabLines() {
    std::ifstream crontab(kCrontab);
    int lines = 0;
    for (std::string line; std::getline(crontab, line);) ++lines;
    return lines;
}

void RecordHangup(int count) {
    const std::string line =
        "HUP " + std::to_string(count) + " " + std::to_string(CrontabLines()) + "\n";
    const int fd = open(kHupRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line.data(), line.size()) < 0) std::perror("crond: record");
    close(fd);
}

int Serve() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction action {};
    action.sa_handler = OnHangup;
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigset_t waiting;
    sigemptyset(&waiting);
    int recorded = 0;
    while (gTerminate == 0) {
        sigsuspend(&waiting);
        while (recorded < gHangups) RecordHangup(++recorded);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool foreground = argc == 2 && std::strcmp(argv[1], "-f") == 0;
    if (argc > 2 || (argc == 2 && !foreground)) {
        std::fprintf(stderr, "usage: crond [-f]\n");
        return 2;
    }
    if (foreground) {
        if (!WritePidFile()) {
            std::perror("crond: pid file");
            return 1;
        }
        return Serve();
    }
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
        close(ready[1]);
        char answer = 0;
        const bool ok = read(ready[0], &answer, 1) == 1 && answer == 'y';
        return ok ? 0 : 1;
    }
    close(ready[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    const char answer = WritePidFile() ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1 || answer != 'y') return 1;
    close(ready[1]);
    return Serve();
}
