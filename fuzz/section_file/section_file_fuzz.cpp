// Fuzzes the section grammar. Input: a section name on the first line and the file content
// after it. Checks that enumeration and header matching agree, and what set, remove and add do
// to the first section of that name and to everything else (kept byte for byte).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/error.h"
#include "corelib/keyvalue_line.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::Check;
using kivo::fuzz::ReadBytes;
using kivo::fuzz::WriteBytes;

// Inputs above 65536 bytes are skipped before a file is written.
constexpr size_t kMaximumInput = 1 << 16;
// Compared with a line's size including its newline, so a header of 1023 characters plus a newline
// already counts as over-long.
constexpr size_t kHeaderLineLimit = 1024;

// Splits without copying: the views point into content, which must outlive them. Each line keeps
// its newline, so the sizes add up to the whole content, which OutsideOf needs for its offsets.
// "a\n\nb" gives "a\n", "\n" and "b"; a final newline adds no empty line.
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

bool IsHeader(std::string_view line) {
    const std::string_view text = kivo::CText(line);
    return KVLIBCFileIsSectionLine(text.data(), text.size()) == 1;
}

bool Matches(std::string_view line, const std::string& name) {
    const std::string_view text = kivo::CText(line);
    return IsHeader(line) && KVLIBCFileMatchSection(text.data(), text.size(), name.c_str()) == 1;
}

int MatchingHeaders(std::string_view content, const std::string& name) {
    int count = 0;
    for (const auto line : Lines(content)) count += Matches(line, name) ? 1 : 0;
    return count;
}

// The content before the first section of that name, and the content from the line that ends
// its body: a rewrite of the section keeps both as they are.
struct Outside {
    std::string_view before;
    std::string_view after;
};

// Starts with everything in before and nothing in after, which is the answer when no header
// matches. For "a=1\n[s]\nk=v\n[t]\n" and the name s, before is the first 4 bytes and after starts
// at offset 12, at "[t]\n". A section that runs to the end of the content leaves after empty.
Outside OutsideOf(std::string_view content, const std::string& name) {
    Outside outside{content, {}};
    size_t offset = 0;
    bool inside = false;
    for (const auto line : Lines(content)) {
        // Tested before the header match below, so the line that opens the section is never taken
        // as the one that ends it.
        if (inside && kivo::EndsSectionBody(kivo::CText(line))) {
            outside.after = content.substr(offset);
            break;
        }
        if (!inside && Matches(line, name)) {
            outside.before = content.substr(0, offset);
            inside = true;
        }
        offset += line.size();
    }
    return outside;
}

void CheckOutsideKept(std::string_view rewritten, const Outside& outside, const char* what) {
    // The size test stops one stretch of bytes from serving as both parts: with "x\n" before and
    // "x\n" after, a rewritten "x\n" would pass the first two tests alone.
    Check(rewritten.starts_with(outside.before) && rewritten.ends_with(outside.after) &&
              rewritten.size() >= outside.before.size() + outside.after.size(),
          what);
}

// The map orders pairs by key, so comparing two results ignores the order they were read in.
std::map<std::string, std::string> ReadSection(const std::string& path, const std::string& name) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    Check(KVLIBCFileGetSection(path.c_str(), name.c_str(), hash.address()) >= 0,
          "a readable file's section can be read");
    std::map<std::string, std::string> pairs;
    kivo::ForEachPair(hash.get(), [&](const char* key, const char* value) {
        pairs.emplace(key, value);
        return true;
    });
    return pairs;
}

// The model collects header lines in file order, repeated names included, and the list must match
// it index by index.
void CheckEnumeration(const std::string& path, std::string_view content) {
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    const int count = KVLIBCFileEnumSection(path.c_str(), list.address());
    std::vector<std::string_view> headers;
    bool overlong = false;
    for (const auto line : Lines(content)) {
        if (!IsHeader(line)) continue;
        if (line.size() >= kHeaderLineLimit) overlong = true;
        headers.push_back(line);
    }
    // One-way rule: a failure needs an over-long header, but such a header need not cause a
    // failure.
    if (count < 0) {
        Check(overlong, "enumeration fails only on an over-long header");
        return;
    }
    Check(static_cast<size_t>(count) == headers.size(), "every header is listed");
    for (size_t i = 0; i < headers.size(); ++i) {
        Check(Matches(headers[i], KVLIBCSzListGet(list.get(), static_cast<int>(i))),
              "a listed name matches its own header");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string name(kivo::CText(input.substr(0, newline)));
    const std::string_view content = input.substr(newline + 1);
    const std::string path = kivo::fuzz::ScratchDirectory() + "/sections.conf";
    // Counted from the input bytes, not the file, so it stays the reference for all three
    // operations below.
    const int headers = MatchingHeaders(content, name);

    WriteBytes(path, content);
    CheckEnumeration(path, content);
    const auto before = ReadSection(path, name);
    if (headers == 0) Check(before.empty(), "a missing section reads as no pairs");

    // Views into the input, so they stay usable while the file is rewritten.
    const Outside outside = OutsideOf(content, name);
    const int removed = KVLIBCFileRemoveSection(path.c_str(), name.c_str());
    Check(removed == (headers > 0 ? 1 : 0), "remove answers whether the section existed");
    const std::string afterRemove = ReadBytes(path);
    if (removed == 0) Check(afterRemove == content, "nothing removed, nothing changed");
    // With three sections of the name, two headers must remain.
    Check(MatchingHeaders(afterRemove, name) == (headers > 0 ? headers - 1 : 0),
          "only the first section of the name is removed");
    if (removed == 1) CheckOutsideKept(afterRemove, outside, "a removal keeps everything else");
    // With more than one such header, the next section of that name remains and may hold pairs, so
    // this is checked only for zero or one.
    if (headers <= 1) Check(ReadSection(path, name).empty(), "a removed section reads as no pairs");

    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    Check(KVLIBCSzHashSetValue(hash.address(), "key", "value") >= 0, "hash set");
    const std::map<std::string, std::string> expected{{"key", "value"}};

    // Puts the original content back, so that set is judged on the input and not on what the
    // removal left.
    WriteBytes(path, content);
    const int set = KVLIBCFileSetSection(path.c_str(), name.c_str(), nullptr, hash.get(), nullptr);
    Check(set == (headers > 0 ? 1 : 0), "set answers whether the section existed");
    const std::string afterSet = ReadBytes(path);
    Check(MatchingHeaders(afterSet, name) == headers, "set keeps every header of the section");
    // Compares the whole map, so a pair left over from the old body fails as well as a missing new
    // one.
    if (set == 1) Check(ReadSection(path, name) == expected, "a set section reads back");
    if (set == 1) CheckOutsideKept(afterSet, outside, "a set keeps everything else");
    if (set == 0) Check(afterSet == content, "nothing set, nothing changed");

    // Restores the content again, since set may have changed the file.
    WriteBytes(path, content);
    const int added = KVLIBCFileAddSection(path.c_str(), name.c_str(), hash.get(), nullptr);
    Check(added == (headers > 0 ? 0 : 1), "add answers whether the section was missing");
    const std::string afterAdd = ReadBytes(path);
    if (added == 0) {
        Check(afterAdd == content, "an existing section is not added again");
    } else {
        const std::string tail = "[" + name + "]\nkey=value\n";
        // The subtraction is unsigned: if content and tail overlapped in the result, it would wrap
        // to a huge value and fail the limit of 1. Content "a=1" may gain one newline before the
        // tail.
        Check(afterAdd.starts_with(content) && afterAdd.ends_with(tail) &&
                  afterAdd.size() - content.size() - tail.size() <= 1,
              "an added section is appended after at most one newline");
        Check(ReadSection(path, name) == expected, "an added section reads back");
    }
    return 0;
}
