// Captures the diagnostics the code under test logs in-process, instead of the system log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/log.h"

namespace kivo::test {

struct LogLine {
    int priority;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    [[nodiscard]] const std::vector<LogLine>& Lines() const { return lines_; }
    // Lines whose text contains the fragment.
    [[nodiscard]] std::vector<std::string> Matching(std::string_view fragment) const;
    [[nodiscard]] bool Contains(std::string_view fragment) const { return !Matching(fragment).empty(); }
    // Every line, one per row, for failure messages.
    [[nodiscard]] std::string Dump() const;
    void Clear() { lines_.clear(); }

private:
    std::vector<LogLine> lines_;
    LogSink previous_;
};

}  // namespace kivo::test
