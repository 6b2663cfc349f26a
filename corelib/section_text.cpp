#include "corelib/section_text.h"

#include <utility>

#include "corelib/keyvalue_line.h"
#include "corelib/section_file.h"
#include "corelib/string_util.h"

namespace kivo {

namespace {

bool IsHeader(std::string_view line) {
    return KVLIBCFileIsSectionLine(line.data(), line.size()) == 1;
}

bool MatchesName(std::string_view line, const char* szName) {
    return KVLIBCFileMatchSection(line.data(), line.size(), szName) == 1;
}

// The name of a header line as a listing shows it: the trimmed line up to its last ']', after
// its first '['.
std::string_view ListedName(std::string_view line) {
    const std::string_view trimmed = TrimSpace(line);
    const std::size_t close = trimmed.rfind(']');
    return trimmed.substr(1, close == std::string_view::npos || close < 1 ? 0 : close - 1);
}

// The line without its newline (and without a carriage return before it, as the header rule
// counts it as white space anyway).
std::string_view Content(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

}  // namespace

SectionText::SectionText(std::string text)
    : text_(std::move(text)), holdsZero_(text_.find('\0') != std::string::npos) {
    const std::string_view all(text_);
    std::size_t position = 0;
    bool open = false;
    ForEachLine(all, [&](std::string_view raw) {
        const std::size_t begin = position;
        position += raw.size();
        const std::string_view line = Content(raw);
        if (!EndsSectionBody(line)) return;
        if (open) sections_.back().bodyEnd = begin;
        open = IsHeader(line);
        if (open) {
            const std::string_view name = ListedName(line);
            sections_.push_back({static_cast<std::size_t>(name.data() - all.data()), name.size(),
                                 begin, line.size(), position, all.size()});
        }
    });
}

const SectionText::Section* SectionText::Find(const char* szName) const {
    for (const Section& section : sections_) {
        if (MatchesName(Header(section), szName)) return &section;
    }
    return nullptr;
}

bool SectionText::SplitPair(std::string_view line, std::string_view& key, std::string_view& value) {
    return !IsCommentLine(line) && kivo::SplitPair(line, key, value);
}

std::string SectionText::Rewritten(const char* szName, std::string_view sectionText,
                                   bool& found) const {
    std::string out;
    out.reserve(text_.size() + sectionText.size() + 1);
    found = false;
    bool inside = false;
    ForEachLine(text_, [&](std::string_view raw) {
        const std::string_view line = Content(raw);
        if (inside && EndsSectionBody(line)) inside = false;
        if (inside) {
            // The section's comment lines stay, everything else goes.
            if (IsCommentLine(line)) {
                out += raw;
                if (raw.back() != '\n') out += '\n';
            }
            return;
        }
        // Only the first section of the name is rewritten: a later one is left as it stands.
        if (!found && IsHeader(line) && MatchesName(line, szName)) {
            found = inside = true;
            out += sectionText;
            return;
        }
        out += raw;
    });
    if (!found && !sectionText.empty()) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += sectionText;
    }
    return out;
}

std::string SectionText::WithSection(const char* szName, std::string_view sectionText) const {
    // A new section (the usual case) is only appended: no line needs a second look.
    if (Find(szName) == nullptr) {
        std::string out;
        out.reserve(text_.size() + sectionText.size() + 1);
        out = text_;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += sectionText;
        return out;
    }
    bool found = false;
    return Rewritten(szName, sectionText, found);
}

std::string SectionText::WithoutSection(const char* szName, bool& found) const {
    return Rewritten(szName, {}, found);
}

}  // namespace kivo
