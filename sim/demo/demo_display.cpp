/*
 * Prepares and prints the demo's text. A progress record goes through ParseProgress, and
 * DrawProgress turns the result into a line with StageName's wording. No state is kept between
 * calls, so the caller supplies the percentage at which a failed update stopped.
 */
#include "demo/demo_display.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kivo::demo {

void Section(const std::string& title) {
    std::printf("\n== %s ==\n", title.c_str());
}

std::string Indent(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) out += "  " + line + "\n";
    return out;
}

Progress ParseProgress(const std::string& record) {
    Progress progress;
    // The search starts behind the stage letter and its colon. In "P:45:0:" it finds index 4, so
    // the value is "45" and the leftover "0:" is ignored.
    const auto second = record.find(':', 2);
    if (record.size() < 3 || record[1] != ':' || second == std::string::npos) return progress;
    progress.stage = record[0];
    progress.value = std::atoi(record.substr(2, second - 2).c_str());
    progress.valid = true;
    return progress;
}

const char* StageName(char stage) {
    switch (stage) {
        case 'A':
            return "checking the package";
        case 'P':
            return "rewriting the flash";
        case 'C':
            return "staging and configuration";
        case 'R':
            return "done";
        default:
            return "";
    }
}

std::vector<std::string> ChangedFisRecords(const std::vector<sim::FisEntry>& before,
                                           const std::vector<sim::FisEntry>& after) {
    std::vector<std::string> changes;
    // Records are paired by position, not by name, and those beyond the shorter list are not
    // compared.
    for (std::size_t i = 0; i < after.size() && i < before.size(); ++i) {
        const auto& b = before[i];
        const auto& a = after[i];
        if (a.flashBase != b.flashBase || a.size != b.size || a.dataLength != b.dataLength) {
            changes.push_back("FIS record " + a.name + " updated");
        }
    }
    return changes;
}

void DrawProgress(const Progress& progress, bool inPlace, int stoppedAt) {
    constexpr int kWidth = 40;
    // (R, 0) is the record of a finished update: drawn as a full bar.
    const bool finished = progress.stage == 'R' && progress.value == 0;
    // A negative value is an error number, not a percentage, so the bar takes its length from
    // stoppedAt.
    const int value = finished               ? 100
                      : progress.value < 0   ? stoppedAt
                      : progress.value > 100 ? 100
                                             : progress.value;
    // Integer division rounds down: 45 percent fills 45 * 40 / 100 = 18 cells, and only 100 fills
    // all 40.
    const int filled = value * kWidth / 100;
    std::string bar;
    for (int i = 0; i < kWidth; ++i) bar += i < filled ? "#" : ".";
    char amount[24];
    if (progress.value < 0) {
        std::snprintf(amount, sizeof amount, "error %d", -progress.value);
    } else if (finished) {
        std::snprintf(amount, sizeof amount, "ok");
    } else {
        std::snprintf(amount, sizeof amount, "%d%%", progress.value);
    }
    // The padded columns let a shorter text cover the longer one it is drawn over after "\r".
    std::printf("%s  [%c] %s %-9s %-26s%s", inPlace ? "\r" : "", progress.stage, bar.c_str(),
                amount, StageName(progress.stage), inPlace ? "" : "\n");
    // An in-place line has no newline, so without the flush it could stay in the output buffer.
    std::fflush(stdout);
}

}  // namespace kivo::demo
