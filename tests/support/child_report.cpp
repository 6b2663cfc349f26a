/*
 * Runs a function in a forked child and collects its text through a pipe until end of file, then
 * reaps the child. Text and exit status arrive separately, so a thrown exception still counts as a
 * normal exit.
 */
#include "child_report.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace kivo::test {

std::string ChildReport::Failure() const {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    // Also reached with the initial status -1, which stays when pipe or fork failed.
    return "did not end normally (status " + std::to_string(status) + ")";
}

ChildReport RunInChild(const std::function<std::string()>& fn) {
    ChildReport report;
    int fds[2];
    if (pipe(fds) != 0) {
        report.text = "pipe failed";
        return report;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string text;
        try {
            text = fn();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Skips the exit handlers and stdio buffers copied from the parent.
        _exit(0);
    }
    // While the parent held this end open, its read loop would never see end of file.
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        report.text = "fork failed";
        return report;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Waiting before reading could deadlock: a child blocked on a full pipe never exits.
    while (waitpid(child, &report.status, 0) < 0 && errno == EINTR) {
    }
    return report;
}

}  // namespace kivo::test
