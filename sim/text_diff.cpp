#include "sim/text_diff.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace kivo::sim {

namespace {

struct Line {
    std::string_view text;  // without its newline
    bool newline;           // whether a newline ended it
    bool operator==(const Line&) const = default;
};

std::vector<Line> Lines(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back({text, false});
            break;
        }
        lines.push_back({text.substr(0, end), true});
        text.remove_prefix(end + 1);
    }
    return lines;
}

enum class Op { kKeep, kRemove, kAdd };

struct Edit {
    Op op;
    size_t before;  // index in the old lines (kKeep, kRemove)
    size_t after;   // index in the new lines (kKeep, kAdd)
};

// The edit script of a longest common subsequence; configuration files are short, so the
// quadratic table is no concern.
std::vector<Edit> EditScript(const std::vector<Line>& a, const std::vector<Line>& b) {
    const size_t n = a.size();
    const size_t m = b.size();
    std::vector<std::vector<unsigned>> common(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m; j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::vector<Edit> edits;
    size_t i = 0;
    size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            edits.push_back({Op::kKeep, i++, j++});
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            // Removed lines come before the lines that replace them, as diff shows them.
            edits.push_back({Op::kRemove, i++, j});
        } else {
            edits.push_back({Op::kAdd, i, j++});
        }
    }
    return edits;
}

std::string Range(size_t start, size_t count) {
    // A range of no lines names the line before it, as diff does.
    const size_t first = count == 0 ? start : start + 1;
    return count == 1 ? std::to_string(first) : std::to_string(first) + "," + std::to_string(count);
}

void AppendLine(std::string& out, char mark, const Line& line) {
    out += mark;
    out += line.text;
    out += '\n';
    if (!line.newline) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& beforeName, const std::string& afterName, int context) {
    if (before == after) return {};
    if (before.find('\0') != std::string::npos || after.find('\0') != std::string::npos) {
        return "Binary files " + beforeName + " and " + afterName + " differ\n";
    }
    const std::vector<Line> a = Lines(before);
    const std::vector<Line> b = Lines(after);
    const std::vector<Edit> edits = EditScript(a, b);
    const size_t reach = static_cast<size_t>(std::max(context, 0));

    std::string out = "--- " + beforeName + "\n+++ " + afterName + "\n";
    size_t k = 0;
    while (k < edits.size()) {
        // The next change, and the hunk around it: changes closer than twice the context join.
        while (k < edits.size() && edits[k].op == Op::kKeep) ++k;
        if (k == edits.size()) break;
        const size_t start = k >= reach ? k - reach : 0;
        size_t end = k;
        size_t kept = 0;
        for (size_t e = k; e < edits.size(); ++e) {
            if (edits[e].op == Op::kKeep) {
                if (++kept > 2 * reach) break;
            } else {
                kept = 0;
                end = e;
            }
        }
        const size_t stop = std::min(edits.size(), end + 1 + reach);
        size_t beforeCount = 0;
        size_t afterCount = 0;
        for (size_t e = start; e < stop; ++e) {
            if (edits[e].op != Op::kAdd) ++beforeCount;
            if (edits[e].op != Op::kRemove) ++afterCount;
        }
        out += "@@ -" + Range(edits[start].before, beforeCount) + " +" +
               Range(edits[start].after, afterCount) + " @@\n";
        for (size_t e = start; e < stop; ++e) {
            switch (edits[e].op) {
                case Op::kKeep:
                    AppendLine(out, ' ', a[edits[e].before]);
                    break;
                case Op::kRemove:
                    AppendLine(out, '-', a[edits[e].before]);
                    break;
                case Op::kAdd:
                    AppendLine(out, '+', b[edits[e].after]);
                    break;
            }
        }
        k = stop;
    }
    return out;
}

}  // namespace kivo::sim
