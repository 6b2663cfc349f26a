/*
 * Collects log messages in memory by replacing the process-wide log sink for as long as the object
 * lives.
 */
#include "log_capture.h"

#include <utility>

namespace kivo::test {

LogCapture::LogCapture() {
    // The sink holds this object's address, so it must not outlive the object; the destructor puts
    // the previous sink back.
    previous_ = SetLogSink([this](int priority, std::string_view message) {
        lines_.push_back({priority, std::string(message)});
    });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::Matching(std::string_view fragment) const {
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.text.find(fragment) != std::string::npos) found.push_back(line.text);
    }
    return found;
}

std::string LogCapture::Dump() const {
    std::string all;
    for (const auto& line : lines_) all += "  " + line.text + "\n";
    return all;
}

}  // namespace kivo::test
