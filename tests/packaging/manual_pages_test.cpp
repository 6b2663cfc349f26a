// The manual pages of the package against the programs' usage texts: a change to the options or
// their lines on one side without the other fails here.
//
// A page keeps to a small set of man macros. SYNOPSIS is the usage text's first line when that
// line is a synopsis (it begins with the program's name); when it is a heading instead, the
// synopsis names the usage text's options in their order and the page quotes the heading. In
// OPTIONS every option is a .TP item whose tag names it; the item's first line is, between
// \(lq and \(rq, the option's line of the usage text. An item without such a line documents an
// option the usage text has no line for, which the program must still take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "private_mounts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kOpenQuote[] = "\u201C";
constexpr char kCloseQuote[] = "\u201D";

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The characters an escape sequence of the pages stands for. An escape this reader does not
// know fails the test, so that a page that takes up a new one extends the reader first.
std::string Unescape(std::string_view text) {
    static const std::map<std::string, std::string, std::less<>> kNamed = {
        {"lq", kOpenQuote}, {"rq", kCloseQuote}, {"aq", "'"}, {"dq", "\""}, {"em", "\u2014"}};
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            shown += text[i];
            continue;
        }
        const char kind = i + 1 < text.size() ? text[++i] : '\0';
        if (kind == '-') {
            shown += '-';
        } else if (kind == ' ') {
            shown += ' ';  // a blank the line does not break at
        } else if (kind == 'e') {
            shown += '\\';
        } else if (kind == '&') {
            // a separator that shows nothing
        } else if (kind == '"') {
            break;  // a comment to the end of the line
        } else if (kind == 'f' && i + 1 < text.size()) {
            ++i;  // a one-letter font; the pages use no longer font names
        } else if (kind == '(' && i + 2 < text.size() && kNamed.contains(text.substr(i + 1, 2))) {
            shown += kNamed.find(text.substr(i + 1, 2))->second;
            i += 2;
        } else {
            ADD_FAILURE() << "unknown escape in the page: " << text.substr(i - 1);
        }
    }
    return shown;
}

// The arguments of a request line: words, or text between double quotes.
std::vector<std::string> Arguments(std::string_view rest) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ') {
            ++i;
        } else if (rest[i] == '"') {
            const auto end = rest.find('"', i + 1);
            arguments.emplace_back(rest.substr(i + 1, end == rest.npos ? rest.npos : end - i - 1));
            i = end == rest.npos ? rest.size() : end + 1;
        } else {
            const auto end = std::min(rest.find(' ', i), rest.size());
            arguments.emplace_back(rest.substr(i, end - i));
            i = end;
        }
    }
    return arguments;
}

// "" for a text line, else the request's name ("TP", "B", "\"" for a comment).
std::string RequestName(std::string_view line) {
    if (line.empty() || line[0] != '.') return "";
    if (line.starts_with(".\\\"")) return "\\\"";
    const auto end = std::min(line.find(' '), line.size());
    return std::string(line.substr(1, end - 1));
}

bool IsFontRequest(const std::string& name) {
    return name == "B" || name == "I" || name == "BI" || name == "BR" || name == "IB" ||
           name == "IR" || name == "RB" || name == "RI";
}

// The text a text line or a font request shows. .B and .I join their words with blanks, the
// alternating font requests (.BR, .IR, ...) without.
std::string ShownText(std::string_view line) {
    const std::string name = RequestName(line);
    if (name.empty()) return Unescape(line);
    const std::vector<std::string> arguments = Arguments(line.substr(1 + name.size()));
    const std::string separator = name.size() == 1 ? " " : "";
    std::string shown;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        shown += (i == 0 ? "" : separator) + Unescape(arguments[i]);
    }
    return shown;
}

struct PageOption {
    std::string tag;                       // "-v vol"
    std::optional<std::string> usageLine;  // the quoted first line, without the quotes
};

struct ManualPage {
    std::string synopsis;
    std::vector<PageOption> options;
    std::string shown;  // every line of text, one per source line
};

ManualPage ReadPage(const std::string& roff) {
    enum class Item { kNone, kTag, kFirstLine, kBody };
    ManualPage page;
    std::string section;
    Item item = Item::kNone;
    std::istringstream in(roff);
    for (std::string line; std::getline(in, line);) {
        const std::string name = RequestName(line);
        if (name == "\\\"") continue;
        if (name == "SH") {
            section = ShownText(line);
            item = Item::kNone;
            continue;
        }
        const bool text = name.empty() || IsFontRequest(name);
        if (!text) {
            if (section == "OPTIONS" && name == "TP") item = Item::kTag;
            if (name == "PP" || name == "P" || name == "LP" || name == "IP" || name == "SS") {
                item = Item::kNone;
            }
            continue;
        }
        const std::string shown = ShownText(line);
        page.shown += shown + "\n";
        if (section == "SYNOPSIS") {
            page.synopsis += (page.synopsis.empty() ? "" : " ") + shown;
        } else if (section == "OPTIONS" && item == Item::kTag) {
            page.options.push_back({shown, std::nullopt});
            item = Item::kFirstLine;
        } else if (section == "OPTIONS" && item == Item::kFirstLine) {
            if (shown.starts_with(kOpenQuote) && shown.ends_with(kCloseQuote)) {
                const std::size_t open = std::string_view(kOpenQuote).size();
                page.options.back().usageLine =
                    shown.substr(open, shown.size() - open - std::string_view(kCloseQuote).size());
            }
            item = Item::kBody;
        }
    }
    return page;
}

struct UsageText {
    std::string firstLine;
    std::vector<std::pair<char, std::string>> options;  // letter and the text of its line
};

// The usage text a program printed, after the banner lines it prints before it. An option's line
// is a dash, the letter, a colon (" -g: ...", "\t      -M : ..."); its text is compared without
// the blanks around it, which a page line cannot keep.
UsageText ReadUsage(const std::string& output, std::size_t bannerLines) {
    static const std::regex kOptionLine(R"(^\s*-([A-Za-z]) ?: (.*)$)");
    UsageText usage;
    std::istringstream in(output);
    std::string line;
    for (std::size_t i = 0; i < bannerLines; ++i) std::getline(in, line);
    std::getline(in, usage.firstLine);
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, kOptionLine)) {
            usage.options.emplace_back(match[1].str()[0], Trim(match[2].str()));
        }
    }
    return usage;
}

// The option letters a command line names ("-v vol" names v, "[-h]" names h), in order.
std::vector<char> NamedOptions(const std::string& line) {
    static const std::regex kOption(R"((^|[\s\[|])-([A-Za-z]))");
    std::vector<char> letters;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kOption);
         it != std::sregex_iterator(); ++it) {
        letters.push_back((*it)[2].str()[0]);
    }
    return letters;
}

std::optional<char> TagOption(const std::string& tag) {
    if (tag.size() < 2 || tag[0] != '-' || !std::isalpha(static_cast<unsigned char>(tag[1]))) {
        return std::nullopt;
    }
    return tag[1];
}

// Where the page and the usage text disagree, one line each; none when they agree.
std::vector<std::string> Disagreements(const std::string& program, const ManualPage& page,
                                       const UsageText& usage) {
    std::vector<std::string> found;
    if (usage.firstLine.starts_with(program + " ")) {
        if (page.synopsis != usage.firstLine) {
            found.push_back("synopsis \"" + page.synopsis + "\", usage \"" + usage.firstLine +
                            "\"");
        }
    } else {
        std::vector<char> letters;
        for (const auto& [letter, text] : usage.options) letters.push_back(letter);
        if (NamedOptions(page.synopsis) != letters) {
            found.push_back("synopsis \"" + page.synopsis + "\" does not name the usage's options");
        }
        if (page.shown.find(kOpenQuote + usage.firstLine + kCloseQuote) == std::string::npos) {
            found.push_back("the page does not quote the usage's heading \"" + usage.firstLine +
                            "\"");
        }
    }

    std::map<char, const PageOption*> items;
    for (const PageOption& option : page.options) {
        const std::optional<char> letter = TagOption(option.tag);
        if (!letter) {
            found.push_back("option item \"" + option.tag + "\" names no option");
        } else if (!items.emplace(*letter, &option).second) {
            found.push_back(std::string("-") + *letter + " is listed twice");
        }
    }
    std::map<char, std::string> lines(usage.options.begin(), usage.options.end());
    for (const auto& [letter, text] : lines) {
        const auto item = items.find(letter);
        const std::string option = std::string("-") + letter;
        if (item == items.end()) {
            found.push_back(option + ": the usage's line \"" + text + "\" is not in the page");
        } else if (!item->second->usageLine) {
            found.push_back(option + ": the page gives no usage line, the usage \"" + text + "\"");
        } else if (*item->second->usageLine != text) {
            found.push_back(option + ": page \"" + *item->second->usageLine + "\", usage \"" +
                            text + "\"");
        }
    }
    for (const auto& [letter, item] : items) {
        if (item->usageLine && !lines.contains(letter)) {
            found.push_back(std::string("-") + letter + ": the usage has no line \"" +
                            *item->usageLine + "\"");
        }
    }
    return found;
}

// The options the page documents that the usage text names nowhere (neither in its first line
// nor in an option's line).
std::vector<char> OptionsBeyondUsage(const ManualPage& page, const UsageText& usage) {
    std::vector<char> named = NamedOptions(usage.firstLine);
    for (const auto& [letter, text] : usage.options) named.push_back(letter);
    std::vector<char> beyond;
    for (const PageOption& option : page.options) {
        const std::optional<char> letter = TagOption(option.tag);
        if (letter && std::find(named.begin(), named.end(), *letter) == named.end()) {
            beyond.push_back(*letter);
        }
    }
    return beyond;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Program {
    std::string name;
    std::string binary;
    std::vector<std::string> usageCommand;  // a command line that prints the usage text
    std::size_t bannerLines;                // lines printed before the usage text
    std::string page;                       // the page as the build made it
};

const std::vector<Program>& Programs() {
    static const std::vector<Program> programs = {
        {"updater",
         kivo::test::HostPath(KIVO_UPDATER_BINARY),
         {"updater", "-h"},
         1,
         kivo::test::HostPath(KIVO_UPDATER_PAGE)},
        {"mailupdater",
         kivo::test::HostPath(KIVO_MAILUPDATER_BINARY),
         {"mailupdater"},
         0,
         kivo::test::HostPath(KIVO_MAILUPDATER_PAGE)},
    };
    return programs;
}

UsageText UsageOf(const Program& program) {
    const auto result = kivo::test::RunTargetProgram(program.binary, program.usageCommand);
    return ReadUsage(result.output, program.bannerLines);
}

TEST(ManualPages, AgreeWithTheUsageTexts) {
    for (const Program& program : Programs()) {
        SCOPED_TRACE(program.name);
        const UsageText usage = UsageOf(program);
        ASSERT_FALSE(usage.options.empty()) << "no option lines in the usage text";
        const ManualPage page = ReadPage(ReadWholeFile(program.page));
        EXPECT_THAT(Disagreements(program.name, page, usage), IsEmpty());
    }
}

// Started with an option the usage text does not name (and a value for it), the program does
// not refuse it as unknown, which both programs answer with 255. (updater -r takes a volume and
// runs a flash-only update; the private root has no package folder, so it stops at once.)
TEST(ManualPages, OptionsBeyondTheUsageTextAreOptionsTheProgramTakes) {
    for (const Program& program : Programs()) {
        const UsageText usage = UsageOf(program);
        const ManualPage page = ReadPage(ReadWholeFile(program.page));
        for (const char letter : OptionsBeyondUsage(page, usage)) {
            SCOPED_TRACE(program.name + " -" + letter);
            const auto result = kivo::test::RunTargetProgram(
                program.binary, {program.name, std::string("-") + letter, "/no-such-volume"});
            EXPECT_NE(result.status, 255);
        }
    }
}

// The comparison itself, on small pages: each kind of disagreement is reported.
TEST(ManualPages, DisagreementsAreFound) {
    const std::string usage =
        "prog [-a] [-b n]\n"
        " -a: all of them\n"
        " -b: this many \n";
    const std::string options =
        ".SH OPTIONS\n"
        ".TP\n.B \\-a\n\\(lqall of them\\(rq\n.br\nMore about -a.\n";
    const struct {
        const char* name;
        std::string page;
        std::vector<std::string> found;
    } cases[] = {
        {"agreeing page",
         ".SH SYNOPSIS\n.B prog\n[\\-a] [\\-b n]\n" + options +
             ".TP\n.BI \\-b \" n\"\n"
             "\\(lqthis many\\(rq\n",
         {}},
        {"other synopsis and a changed line",
         ".SH SYNOPSIS\n.B prog\n[\\-a]\n" + options +
             ".TP\n.BI \\-b \" n\"\n"
             "\\(lqthat many\\(rq\n",
         {"synopsis \"prog [-a]\", usage \"prog [-a] [-b n]\"",
          "-b: page \"that many\", usage \"this many\""}},
        {"an option missing, one without its line, one the usage lacks",
         ".SH SYNOPSIS\n.B prog\n[\\-a] [\\-b n]\n.SH OPTIONS\n.TP\n.B \\-a\nAll.\n"
         ".TP\n.B \\-c\n\\(lqcount\\(rq\n",
         {"-a: the page gives no usage line, the usage \"all of them\"",
          "-b: the usage's line \"this many\" is not in the page",
          "-c: the usage has no line \"count\""}},
        {"an option listed twice",
         ".SH SYNOPSIS\n.B prog\n[\\-a] [\\-b n]\n" + options + options.substr(12) +
             ".TP\n.BI \\-b \" n\"\n\\(lqthis many\\(rq\n",
         {"-a is listed twice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(Disagreements("prog", ReadPage(c.page), ReadUsage(usage, 0)),
                    ElementsAreArray(c.found));
    }
}

// A usage text headed by a title instead of a synopsis: the synopsis names the usage's options
// in order, and the page quotes the title.
TEST(ManualPages, HeadedUsageTextNeedsItsOptionsInTheSynopsisAndItsTitleQuoted) {
    const UsageText usage = ReadUsage("Prog Tool\noptions :\n\t  -x : ex\n\t  -y : why\n", 0);
    const std::string options =
        ".SH OPTIONS\n.TP\n.BI \\-x \" a\"\n\\(lqex\\(rq\n.TP\n.BI \\-y \" b\"\n\\(lqwhy\\(rq\n";
    EXPECT_THAT(Disagreements("prog",
                              ReadPage(".SH SYNOPSIS\n.B prog\n\\-x a \\-y b\n.SH DESCRIPTION\n"
                                       "headed\n.RB \\(lq \"Prog Tool\" \\(rq .\n" +
                                       options),
                              usage),
                IsEmpty());
    EXPECT_THAT(
        Disagreements("prog", ReadPage(".SH SYNOPSIS\n.B prog\n\\-y b \\-x a\n" + options), usage),
        ElementsAre("synopsis \"prog -y b -x a\" does not name the usage's options",
                    "the page does not quote the usage's heading \"Prog Tool\""));
}

}  // namespace
