// Fuzzes the crontab line reader and writer, and the line editor that puts written lines into a
// crontab. Input: one crontab line, a newline, then the content of a crontab file.
//
// Checks that a line the reader accepts gives a schedule within its ranges; that the line the
// writer makes of it reads back to a schedule that writes the same line; and that setting that
// line in the crontab replaces exactly the first line (comments aside) holding its command, or
// appends it, leaves every other line alone, changes nothing when repeated, and is undone line
// for line by a removal.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/config_line_edit.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "fuzz_support.h"
#include "services/tasks/crontab_schedule.h"

namespace {

using kivo::fuzz::Check;

constexpr size_t kMaximumInput = 1 << 16;

std::vector<std::string> Lines(std::string_view content) {
    std::vector<std::string> lines;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const size_t length = end == std::string_view::npos ? content.size() : end + 1;
        lines.emplace_back(content.substr(0, length));
        content.remove_prefix(length);
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& line : lines) content += line;
    return content;
}

void CheckRanges(const KIVOSCHEDULE& schedule) {
    Check(schedule.hour >= 0 && schedule.hour <= schedule.lastHour && schedule.lastHour <= 23,
          "hours lie in 0-23, the last not before the first");
    Check(schedule.repeatHours >= 0 && schedule.repeatHours <= 23, "the repeat lies in 0-23");
    Check((schedule.wdays & ~0x7F) == 0, "only weekday bits 0-6 are set");
    Check(schedule.runsPerDay >= 1 && schedule.runsPerDay <= 24, "1 to 24 runs a day");
    // A line whose fields do not line up reads with an empty command.
    const size_t length = strnlen(schedule.szCommand, sizeof schedule.szCommand);
    Check(length < sizeof schedule.szCommand, "the command is a C string");
    for (size_t i = 0; i < length; ++i) {
        Check(std::isspace(static_cast<unsigned char>(schedule.szCommand[i])) == 0,
              "the stored command is one word");
    }
}

// The crontab as the line editor must leave it after setting the line for the pattern: the
// first line that is no comment and holds the pattern is replaced, else the line is appended.
std::vector<std::string> AfterSet(std::vector<std::string> lines, const std::string& pattern,
                                  const std::string& line, size_t& index) {
    for (index = 0; index < lines.size(); ++index) {
        const std::string_view text = kivo::CText(lines[index]);
        if (!kivo::IsCommentLine(text) && text.find(pattern) != std::string_view::npos) {
            lines[index] = line + "\n";
            return lines;
        }
    }
    if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += '\n';
    lines.push_back(line + "\n");
    return lines;
}

void CheckEditor(std::string_view content, const std::string& pattern, const std::string& line) {
    const std::string path = kivo::fuzz::ScratchDirectory() + "/crontab";
    kivo::fuzz::WriteBytes(path, content);
    size_t index = 0;
    auto expected = AfterSet(Lines(content), pattern, line, index);

    Check(kivo::EditFirstMatchingLine(path.c_str(), pattern.c_str(), line.c_str()) ==
              kivo::LineEditResult::kDone,
          "setting a line in a writable crontab succeeds");
    Check(kivo::fuzz::ReadBytes(path) == Join(expected),
          "the first line of the command is replaced, or the line appended; nothing else moves");
    Check(kivo::EditFirstMatchingLine(path.c_str(), pattern.c_str(), line.c_str()) ==
                  kivo::LineEditResult::kDone &&
              kivo::fuzz::ReadBytes(path) == Join(expected),
          "setting the same line again changes nothing");

    Check(kivo::EditFirstMatchingLine(path.c_str(), pattern.c_str(), nullptr) ==
              kivo::LineEditResult::kDone,
          "removing the line succeeds");
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(index));
    Check(kivo::fuzz::ReadBytes(path) == Join(expected), "removal takes exactly the set line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Rejected lines are logged: not into the system log of the machine that fuzzes.
    static const bool quiet = [] {
        kivo::SetLogSink([](int, std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size > kMaximumInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string line(kivo::CText(input.substr(0, newline)));
    const std::string_view content =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    KIVOSCHEDULE schedule{};
    if (kivo::ParseScheduleLine(line.c_str(), &schedule) != 1) return 0;
    CheckRanges(schedule);

    // A schedule without a weekday has no line that reads back (its weekday field is empty).
    const std::string written = kivo::ScheduleLine(schedule);
    if (schedule.wdays == 0 || written.empty()) return 0;
    KIVOSCHEDULE reread{};
    Check(kivo::ParseScheduleLine(written.c_str(), &reread) == 1, "a written line reads back");
    CheckRanges(reread);
    Check(kivo::ScheduleLine(reread) == written, "a written line reads back to the same line");
    Check(reread.wdays == schedule.wdays && reread.hour == schedule.hour &&
              reread.minute == schedule.minute &&
              std::strcmp(reread.szCommand, schedule.szCommand) == 0,
          "weekdays, first hour, minute and command survive writing");

    // An empty pattern would match any line; the crontab editors refuse it.
    if (schedule.szCommand[0] != '\0') CheckEditor(content, schedule.szCommand, written);
    return 0;
}
