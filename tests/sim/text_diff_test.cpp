// Unified differences of the demo and the tree comparisons, in the form diff -u gives them.
#include "sim/text_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::sim::UnifiedDiff;

TEST(UnifiedDiff, HunksHaveDiffsRangesContextAndOrder) {
    const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    const struct {
        const char* name;
        // An empty side is written "0,0", and a count of one is left out ("-1"). The binary row
        // passes its length because the literal would otherwise end at the NUL.
        std::string before, after, diff;
    } cases[] = {
        {"equal", ten, ten, ""},
        {"one line replaced: removal first, three lines of context", ten,
         "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n",
         "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
        {"changes far apart make two hunks", ten, "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n",
         "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n"
         "-10\n+ten\n"},
        {"a new file", "", "a\nb\n", "--- a\n+++ b\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"a line appended without a newline", "a\n", "a\nb",
         "--- a\n+++ b\n@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"},
        {"binary", std::string("a\0b", 3), "ab", "Binary files a and b differ\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnifiedDiff(c.before, c.after, "a", "b"), c.diff);
    }
}

}  // namespace
