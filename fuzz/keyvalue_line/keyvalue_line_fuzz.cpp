// Fuzzes the key-value line grammar. Input: a control line (a flag byte, then the key, a tab,
// the value) and the file content after it. Checks that the in-place and the view-based key
// parsers agree, that reads are consistent with their buffer sizes, that a set key reads back
// and leaves every other line alone, and that a removed key is gone.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/string_util.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::Check;

// Splits the input once, then runs two groups of checks. The line checks work in memory on each
// line of the content, with HasKey as the reference that the in-place matcher, the shortcut test
// and the key search must equal. The file checks share one scratch file and depend on their order:
// the plain read needs the untouched content, the set changes it, and the removal needs the key
// that the set wrote.
constexpr size_t kMaximumInput = 1 << 16;

// Each piece keeps its newline, so the pieces joined give the content again and their sizes add up
// to file offsets: "a\nb" gives "a\n" and "b", while "a\n" gives one line and no empty one after
// it. The views borrow from the content.
std::vector<std::string_view> Lines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const size_t length = end == std::string_view::npos ? content.size() : end + 1;
        lines.push_back(content.substr(0, length));
        content.remove_prefix(length);
    }
    return lines;
}

// The key test by the full parse, without the shortcuts of kivo::LineHasKey.
bool HasKey(std::string_view line, const std::string& key) {
    // A line without a key belongs to no key, not even to the empty one.
    const auto lineKey = kivo::KeyOfLine(line);
    return lineKey && *lineKey == key;
}

// The lines the key search visits are exactly the lines of the key.
void CheckKeySearch(std::string_view content, const std::string& key) {
    std::vector<size_t> expected;
    size_t offset = 0;
    for (const auto line : Lines(content)) {
        if (HasKey(line, key)) expected.push_back(offset);
        // The offset moves past lines of other keys too. With key "a", the content
        // "a=1\nb=2\na=3\n" gives the offsets 0 and 8.
        offset += line.size();
    }
    std::vector<size_t> visited;
    kivo::ForEachKeyLine(content, key, [&](size_t start, std::string_view line) {
        Check(content.substr(start, line.size()) == line, "a visited line lies at its offset");
        visited.push_back(start);
        return true;
    });
    // Comparing whole vectors also catches a line visited twice or out of order.
    Check(visited == expected, "the key search visits exactly the key's lines");
}

// The lines that do not belong to the key, without their newlines (an edit may add the newline
// a last line lacked).
std::vector<std::string> OtherLines(std::string_view content, const std::string& key) {
    std::vector<std::string> others;
    for (std::string_view line : Lines(content)) {
        if (HasKey(line, key)) continue;
        // Blank lines stay in the list as empty strings, so a blank line lost or added by an edit
        // shows up.
        if (line.ends_with('\n')) line.remove_suffix(1);
        others.emplace_back(line);
    }
    return others;
}

void CheckLine(std::string_view line, const std::string& key, int flags) {
    // The in-place matcher needs writable text with a terminator. The line is a read-only view
    // into the fuzzer's input and has neither.
    std::string copy(line);
    const bool cut = KVLIBCFileLineKeyMatch(copy.data(), key.c_str()) == 1;
    Check(cut == HasKey(line, key), "KVLIBCFileLineKeyMatch agrees with KeyOfLine");
    Check(kivo::LineHasKey(line, key) == HasKey(line, key), "the key test's shortcuts are exact");

    const std::string text(kivo::CText(line));
    const int anywhere = KVLIBCFileLineMatch(text.c_str(), key.c_str(), flags & 0x400);
    const int atStart = KVLIBCFileLineMatch(text.c_str(), key.c_str(), (flags & 0x400) | 0x2);
    const int atEnd = KVLIBCFileLineMatch(text.c_str(), key.c_str(), (flags & 0x400) | 0x4);
    // This holds in one direction only: when the text matches somewhere, the start and end results
    // are free.
    Check(anywhere == 1 || (atStart == 0 && atEnd == 0), "a start or end match is a match");

    std::string trimmed = text;
    const int length = KVLIBCStrTrimSpace(trimmed.data(), nullptr);
    // The sign is tested before the cast, which would turn -1 into a huge size. The string object
    // keeps its old size after the trim, so the new length has to come from strlen.
    Check(length >= 0 && static_cast<size_t>(length) == std::strlen(trimmed.c_str()),
          "trim returns the length of its result");
    // Going through c_str() leaves out stale bytes behind the new terminator. A text trimmed to
    // nothing passes, as the empty string is found at position 0.
    Check(text.find(trimmed.c_str()) != std::string::npos, "trim returns a part of its text");
}

// Asks for the length first, then reads with exactly that much room and with one byte less.
// Lengths count the terminator: for the value "abc" the query gives 4, a buffer of 4 succeeds and
// one of 3 must fail with -1. A result of 0 means the key was not found.
void CheckRead(const std::string& path, const std::string& key, int flags) {
    const int needed = KVLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    Check(needed >= 0, "a length query of a readable file succeeds");
    if (needed == 0) return;
    // The filler is nonzero so that a missing terminator is noticed: strlen would then run through
    // the whole buffer and the length check below would fail.
    std::string value(static_cast<size_t>(needed), '\xAA');
    Check(KVLIBCFileGetKeyValue(path.c_str(), key.c_str(), value.data(), value.size(), flags) ==
              needed,
          "a buffer of the queried length fits");
    Check(std::strlen(value.c_str()) + 1 == static_cast<size_t>(needed),
          "the result is the value length plus 1");
    // An empty value needs 1 byte; one less would be size 0, which is what the length query
    // passes.
    if (needed > 1) {
        Check(KVLIBCFileGetKeyValue(path.c_str(), key.c_str(), value.data(), value.size() - 1,
                                    flags) == -1 &&
                  KVLIBCErrorCode() == ERR_NOT_ENOUGH_MEMORY,
              "one byte short does not fit");
    }
}

// Accepts the keys for which a set must read back. A key such as "a=b" would be written as a line
// starting "a=b=", where the key's end is no longer clear. The emptiness test comes first because
// key[0] is used after it.
bool WellFormedKey(const std::string& key) {
    return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != '#' &&
           key[0] != ';' && kivo::TrimSpace(key) == key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    // A newline at position 0 leaves no flag byte, and control[0] below needs one.
    if (newline == std::string_view::npos || newline == 0) return 0;
    const std::string_view control = input.substr(0, newline);
    const std::string_view content = input.substr(newline + 1);
    const int flags = static_cast<unsigned char>(control[0]) & 0x607;
    const std::string_view rest = control.substr(1);
    const size_t tab = rest.find('\t');
    // Keys and values are C strings.
    const std::string key(kivo::CText(rest.substr(0, tab)));
    // Without a tab the whole rest is the key and the value is empty. The case is handled apart
    // because npos + 1 wraps to 0 and would make the key the value as well.
    const std::string value(tab == std::string_view::npos ? std::string_view()
                                                          : kivo::CText(rest.substr(tab + 1)));

    for (const auto line : Lines(content)) CheckLine(line, key, flags);
    CheckKeySearch(content, key);

    const std::string path = kivo::fuzz::ScratchDirectory() + "/settings.conf";
    // The path is the same for every input of the process; truncating it here keeps one input's
    // result from depending on the one before.
    kivo::fuzz::WriteBytes(path, content);
    CheckRead(path, key, flags & KVLIB_FLAG_LAST_MATCH);

    // The set must succeed for malformed keys too; only the checks on its outcome are limited to
    // well-formed ones.
    Check(KVLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), "%s=\"%s\"\n") == 1,
          "setting a key of a writable file succeeds");
    const std::string after = kivo::fuzz::ReadBytes(path);
    if (WellFormedKey(key)) {
        Check(OtherLines(content, key) == OtherLines(after, key), "other lines survive a set");
        // One byte more than the value, for the terminator.
        std::string readBack(value.size() + 1, '\xAA');
        Check(KVLIBCFileGetKeyValue(path.c_str(), key.c_str(), readBack.data(), readBack.size(),
                                    0) == static_cast<int>(value.size() + 1) &&
                  readBack.c_str() == value,
              "a quoted value reads back unchanged");
        Check(KVLIBCFileRemoveKey(path.c_str(), key.c_str()) == 1, "the set key is removed");
        // Holds also when the content had several lines of the key: one left behind would give a
        // nonzero length.
        Check(KVLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, 0) == 0,
              "a removed key is not found");
        // Compared with the original content, so the set and the removal together must leave the
        // other lines as they were.
        Check(OtherLines(content, key) == OtherLines(kivo::fuzz::ReadBytes(path), key),
              "other lines survive a removal");
    }
    return 0;
}
