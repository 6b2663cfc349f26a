// What the single-edit driver (rewrite_editor.cpp) and the tests that trace it share: the names
// of the editing operations it runs, the markers that frame the edit in a trace, and the file
// every edit starts from.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace kivo::test {

inline constexpr char kEditBeginMarker[] = "kivo-edit-begin";
inline constexpr char kEditEndMarker[] = "kivo-edit-end";

// The key the key-value editors set or remove, and the pattern of the line editors.
inline constexpr char kEditedKey[] = "edited";

// Every operation that rewrites an existing file: the five key-value editors, the four
// sectioned ones (KVLIBCFileModifySection runs under SetSection and RemoveSection) and the
// replacement of a whole file from memory.
inline constexpr std::array<std::string_view, 10> kEditors = {
    "KVLIBCFileSetKeyValue",   "KVLIBCFileRemoveKey",  "KVLIBCFileSetKeys",
    "KVLIBCFileAddLine",       "KVLIBCFileSetLine",    "KVLIBCFileSetSection",
    "KVLIBCFileRemoveSection", "KVLIBCFileAddSection", "KVLIBCFileSetSectionValue",
    "ReplaceWholeFile",
};

// The file every edit starts from: the edited line lies beyond the first 4 KiB, so an editor
// that reads the file twice must really seek back (a stream does not rewind within its buffer
// then), and its sections follow the key lines.
inline std::string EditedFileContent() {
    std::string content = "# settings\n";
    char line[64];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(line, sizeof line, "filler_%03d=\"value %03d\"\n", i, i);
        content += line;
    }
    content += std::string(kEditedKey) + "=old\n";
    for (int i = 200; i < 220; ++i) {
        std::snprintf(line, sizeof line, "filler_%03d=\"value %03d\"\n", i, i);
        content += line;
    }
    content += "[s]\nx=1\n#kept\n[u]\nz=3\n";
    return content;
}

}  // namespace kivo::test
