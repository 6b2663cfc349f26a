// Unified differences between two versions of a text file, for the demo and for test messages.
#pragma once

#include <string>

namespace kivo::sim {

// The unified diff ("--- a", "+++ b", "@@ ... @@" hunks with `context` lines around each change)
// that turns `before` into `after`; empty when they are equal. Content holding a NUL byte is
// reported as "Binary files <a> and <b> differ". A last line without a newline is marked
// "\ No newline at end of file", as diff does.
std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& beforeName, const std::string& afterName,
                        int context = 3);

}  // namespace kivo::sim
