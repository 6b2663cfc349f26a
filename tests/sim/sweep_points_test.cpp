// The cut points of a power-loss sweep, chosen from a traced run's call list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/power_cut.h"

namespace {

using kivo::sim::CutPoint;
using kivo::sim::DurabilityCuts;
using kivo::sim::ParseCallList;
using kivo::sim::StableCutPoint;
using kivo::sim::SweepPoints;
using kivo::sim::TracedCall;
using ::testing::ElementsAreArray;

// A run of ten calls: durability calls at 3, 6 and 10 (the last call), a write whose data
// names one (no durability call) and a name that only starts like one.
constexpr char kList[] =
    "1 openat /volume1/upd@te/b@ckup/mtd_zImage\n"
    "2 write /volume1/upd@te/b@ckup/mtd_zImage \"zImage-1000\" 11\n"
    "3 fsync /volume1/upd@te/b@ckup/mtd_zImage\n"
    "4 write /var/log/kivoupdate.log \"fsync /volume1\" 14\n"
    "5 renameat2 /tmp/update.progress.tmp -> /tmp/update.progress\n"
    "6 fdatasync /volume1/upd@te/b@ckup\n"
    "7 fsyncx /volume1\n"
    "8 ioctl /dev/mtd1 MEMERASE 0x40084d02\n"
    "9 getpid\n"
    "10 syncfs /volume1\n";

TEST(SweepPoints, ChoosesTheDurabilityCallsAndSpreadCalls) {
    const std::vector<TracedCall> calls = ParseCallList(kList);
    const struct {
        const char* what;
        int spread;
        DurabilityCuts around;
        std::vector<long> points;
    } cases[] = {
        {"the entries alone", 0, DurabilityCuts::kEntries, {3, 6, 10}},
        // Nothing after the last call.
        {"entries and the call after each", 0, DurabilityCuts::kEntriesAndAfter, {3, 4, 6, 7, 10}},
        // 10 * i / 4 for i = 1, 2, 3.
        {"entries and three spread calls", 3, DurabilityCuts::kEntries, {2, 3, 5, 6, 7, 10}},
        // More spread calls than calls: every call once, none before the first.
        {"more spread calls than calls",
         20,
         DurabilityCuts::kEntries,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(SweepPoints(calls, c.spread, c.around), ElementsAreArray(c.points));
    }
    EXPECT_TRUE(SweepPoints({}, 5).empty());
}

TEST(SweepPoints, TheCallListKeepsNumbersAndWholeDescriptions) {
    const std::vector<TracedCall> calls =
        ParseCallList("41 renameat2 /tmp/update.progress.tmp -> /tmp/update.progress\n42\n");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, 41);
    EXPECT_EQ(calls[0].description, "renameat2 /tmp/update.progress.tmp -> /tmp/update.progress");
    EXPECT_EQ(calls[1].number, 42);
    EXPECT_EQ(calls[1].description, "");
}

// The call a cut point stops at in a run: the nth whose description the pattern matches, as
// crashpoint chooses it; 0 when the run has fewer.
long StopsAt(const CutPoint& point, const std::vector<TracedCall>& run) {
    const std::regex pattern(point.pattern, std::regex::ECMAScript);
    long matched = 0;
    for (const TracedCall& call : run) {
        if (std::regex_search(call.description, pattern) && ++matched == point.nth) {
            return call.number;
        }
    }
    return 0;
}

TEST(StableCutPoint, FindsTheTracedCallInARunThatCountsOtherwise) {
    const std::vector<TracedCall> traced = ParseCallList(
        "1 openat /volume1/upd@te/b@ckup/mtd_zImage\n"
        "2 write /dev/mtd1 \"ab\"... 16384\n"
        "3 fsync /volume1/upd@te/b@ckup/mtd_zImage\n"
        "4 write /dev/mtd1 \"cd\"... 16384\n"
        "5 write /dev/mtd2 \"ef\"... 16384\n"
        "6 fsync /volume1/upd@te/b@ckup/mtd_zImage\n"
        "7 renameat2 /tmp/update.progress.tmp -> /tmp/update.progress\n"
        "8 fsync /volume1/upd@te/b@ckup/mtd_zImage.old\n");
    // The same run with one more read early and other data in the writes.
    const std::vector<TracedCall> shifted = ParseCallList(
        "1 openat /volume1/upd@te/b@ckup/mtd_zImage\n"
        "2 read pipe\n"
        "3 write /dev/mtd1 \"xy\"... 16384\n"
        "4 fsync /volume1/upd@te/b@ckup/mtd_zImage\n"
        "5 write /dev/mtd1 \"zz\"... 16384\n"
        "6 write /dev/mtd2 \"ef\"... 16384\n"
        "7 fsync /volume1/upd@te/b@ckup/mtd_zImage\n"
        "8 renameat2 /tmp/update.progress.tmp -> /tmp/update.progress\n"
        "9 fsync /volume1/upd@te/b@ckup/mtd_zImage.old\n");
    const struct {
        long traced;
        long inShifted;
    } cases[] = {
        {1, 1},
        // The second write to mtd1, whatever its data; not the write to mtd2.
        {4, 5},
        {5, 6},
        // The second fsync of the file; a longer name with the same start is another call.
        {6, 7},
        {7, 8},
        {8, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("traced call " + std::to_string(c.traced));
        const CutPoint point = StableCutPoint(traced, c.traced);
        EXPECT_EQ(StopsAt(point, traced), c.traced);
        EXPECT_EQ(StopsAt(point, shifted), c.inShifted);
    }
    EXPECT_ANY_THROW(StableCutPoint(traced, 0));
    EXPECT_ANY_THROW(StableCutPoint(traced, 9));
}

}  // namespace
