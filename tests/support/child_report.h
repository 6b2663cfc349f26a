// Runs a piece of a test in a forked child (a process that may join a cgroup, take a filter or
// be killed without taking the test along) and brings back the text it reports.
#pragma once

#include <functional>
#include <string>

namespace kivo::test {

struct ChildReport {
    std::string text;  // what the function returned ("exception: ..." when it threw)
    int status = -1;   // as waitpid gives it
    // "" when the child exited with 0, else how it ended ("killed by signal 9").
    [[nodiscard]] std::string Failure() const;
};

// Forks, runs fn in the child and ends the child with _exit(0) after handing fn's result back
// through a pipe. The parent waits for the child.
ChildReport RunInChild(const std::function<std::string()>& fn);

}  // namespace kivo::test
