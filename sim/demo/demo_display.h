// What the demo prints, on the simulated appliance and on the emulated board: section headings,
// indented text and the progress bar, drawn from the updater's progress records ("<stage
// letter>:<value>:", as /tmp/update.progress holds them).
#pragma once

#include <string>
#include <vector>

#include "flashsim/flash_layout.h"

namespace kivo::demo {

struct Progress {
    char stage = '?';
    int value = 0;
    bool valid = false;
};

// "<letter>:<number>:" and whatever an earlier, longer record left behind.
Progress ParseProgress(const std::string& record);

// What the update does in a stage ("" for a letter it does not use).
const char* StageName(char stage);

// "== <title> ==" after an empty line.
void Section(const std::string& title);

// Every line of the text with two blanks before it.
std::string Indent(const std::string& text);

// "FIS record <name> updated" for each record whose flash base, size or data length differs.
std::vector<std::string> ChangedFisRecords(const std::vector<sim::FisEntry>& before,
                                           const std::vector<sim::FisEntry>& after);

// One line of the bar: in place (drawn over the last, for a terminal) or as a line of its own.
// A final record with an error keeps the bar where the update stopped (stoppedAt).
void DrawProgress(const Progress& progress, bool inPlace, int stoppedAt);

}  // namespace kivo::demo
