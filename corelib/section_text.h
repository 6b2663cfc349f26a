// A sectioned configuration file held in memory: read once, searched and edited as text, written
// back whole. The grammar is the sectioned files' own (corelib/section_file.h): "[name]" header
// lines, each followed by key=value lines up to the next line whose first character other than
// blanks is '['; comment lines start with '#' or ';'; keys and values are trimmed and lose one
// pair of enclosing double quotes. For stores read and rewritten as a whole, where a file
// operation per section would read the file once per section.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/keyvalue_line.h"

namespace kivo {

class SectionText {
  public:
    // Offsets into the text.
    struct Section {
        std::size_t nameBegin;  // between the first '[' and the last ']', trimmed
        std::size_t nameSize;
        std::size_t headerBegin;  // the header line, without its newline
        std::size_t headerSize;
        std::size_t bodyBegin;
        std::size_t bodyEnd;
    };

    SectionText() = default;
    explicit SectionText(std::string text);

    [[nodiscard]] const std::string& Text() const { return text_; }
    // Every section in file order (a name that occurs twice is listed twice).
    [[nodiscard]] const std::vector<Section>& Sections() const { return sections_; }
    // The first section whose header names exactly this section, or none.
    [[nodiscard]] const Section* Find(const char* szName) const;
    [[nodiscard]] std::string_view Name(const Section& section) const {
        return std::string_view(text_).substr(section.nameBegin, section.nameSize);
    }
    [[nodiscard]] std::string_view Header(const Section& section) const {
        return std::string_view(text_).substr(section.headerBegin, section.headerSize);
    }

    // Calls fn(key, value) for every pair line of the section's body, in order.
    template <typename F>
    void ForEachPair(const Section& section, F&& fn) const {
        std::string_view body(text_.data() + section.bodyBegin,
                              section.bodyEnd - section.bodyBegin);
        while (!body.empty()) {
            const std::size_t end = body.find('\n');
            const std::string_view line = body.substr(0, end);
            body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
            std::string_view key;
            std::string_view value;
            const bool pair =
                !IsCommentLine(line) && (holdsZero_ ? kivo::SplitPair(line, key, value)
                                                    : SplitPairWithoutZero(line, key, value));
            if (pair) fn(key, value);
        }
    }

    // The text with the first section of that name replaced by the new section text (which holds
    // its own header), or with the new section appended when there is none. Comment lines of the
    // replaced section stay, after the new text; every other line stays as it is.
    [[nodiscard]] std::string WithSection(const char* szName, std::string_view sectionText) const;
    // The text without the first section of that name (its comment lines stay); found tells
    // whether there was one.
    [[nodiscard]] std::string WithoutSection(const char* szName, bool& found) const;

    // Splits a body line into its trimmed key and value; false for a comment line, a line
    // without '=' and one with an empty key.
    static bool SplitPair(std::string_view line, std::string_view& key, std::string_view& value);

  private:
    [[nodiscard]] std::string Rewritten(const char* szName, std::string_view sectionText,
                                        bool& found) const;

    std::string text_;
    std::vector<Section> sections_;
    // Whether the text holds a zero byte anywhere (a line ends for its readers at the first one).
    bool holdsZero_ = false;
};

}  // namespace kivo
