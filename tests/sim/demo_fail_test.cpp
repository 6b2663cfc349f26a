// The demo with a fault armed at each point: the update stops with the point's error, the
// rollback runs, and the verdict the demo prints about the flash agrees with the chip images it
// saved from the simulator before and after the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct DemoRun {
    int status = -1;
    std::string out;
};

// Runs the demo through the shell with stderr folded into stdout, so the text checks see both
// streams in one string.
DemoRun RunDemo(const std::string& point, const std::string& saveDir) {
    const std::string command = std::string(KIVO_DEMO) + " --plain --fail " + point +
                                " --save-flash " + saveDir + " 2>&1";
    DemoRun run;
    FILE* pipe = popen(command.c_str(), "r");
    // The status stays -1 here, which no finished run can give.
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.out.append(chunk, n);
    const int status = pclose(pipe);
    // A death by signal becomes 128 plus the signal number, as shells report it: signal 9 gives
    // 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A file that cannot be opened gives an empty vector, not an error, so callers have to check for
// emptiness.
std::vector<char> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a "== title ==" section.
std::vector<std::string> Section(const std::string& out, const std::string& title) {
    std::istringstream lines(out);
    std::vector<std::string> found;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("== ")) {
            // Each header line decides anew: the wanted title opens the section and any other
            // title closes it. The whole line must match, so a longer title with the same
            // beginning does not count.
            inside = line == "== " + title + " ==";
            continue;
        }
        // Lines keep their indentation, which the comparisons of the verdict text rely on.
        if (inside && !line.empty()) found.push_back(line);
    }
    return found;
}

// Erase blocks (64 KiB) that differ between the two images.
std::size_t DifferingBlocks(const std::vector<char>& before, const std::vector<char>& after) {
    constexpr std::size_t kBlock = 64u << 10;
    std::size_t count = 0;
    // Stops at the last whole block that both images have, so a shorter tail is not compared. The
    // test checks for equal sizes before it calls this.
    for (std::size_t at = 0; at + kBlock <= before.size() && at + kBlock <= after.size();
         at += kBlock) {
        if (!std::equal(before.begin() + at, before.begin() + at + kBlock, after.begin() + at)) {
            ++count;
        }
    }
    return count;
}

// "mtd1 (zImage) blocks 3-7" counts 5, "mtd2 (rd.gz) block 4" counts 1.
std::size_t BlocksListed(const std::vector<std::string>& verdict) {
    std::size_t count = 0;
    for (const auto& line : verdict) {
        // The block numbers follow the last space, which keeps spaces inside a partition name
        // harmless. For "mtd1 (zImage) blocks 3-7" the rest is "3-7", and 7 - 3 + 1 gives 5.
        const auto at = line.rfind(' ');
        const std::string range = line.substr(at + 1);
        const auto dash = range.find('-');
        if (dash == std::string::npos) {
            count += 1;
        } else {
            count += std::stoul(range.substr(dash + 1)) - std::stoul(range.substr(0, dash)) + 1;
        }
    }
    return count;
}

TEST(DemoFail, EachPointStopsTheUpdateAndTheVerdictMatchesTheFlash) {
    // In these cases the power cut alone leaves the flash changed; after the other faults the
    // rollback is expected to bring back every byte.
    const struct {
        const char* point;
        const char* result;
        bool rolledBack;  // the rollback restored the flash
    } cases[] = {
        {"erase", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", true},
        {"write", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", true},
        {"verify", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", true},
        {"fis", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", true},
        {"staging", "updater exit status 26 (error_patch), final progress record \"C:-26:\"", true},
        {"power-cut", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, set up afresh for each case.
        char dirTemplate[] = "demo-flash.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate;
        const DemoRun run = RunDemo(c.point, dir);
        const auto before = ReadImage(dir + "/before.img");
        const auto after = ReadImage(dir + "/after.img");
        // Both images are in memory by now. Removing the directory before the first check keeps a
        // failed assertion from leaving it behind.
        std::filesystem::remove_all(dir);

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.result));
        EXPECT_THAT(run.out, HasSubstr("stopped in stage "));
        EXPECT_THAT(run.out, Not(HasSubstr("fail to malloc mtd driver buffer")));
        EXPECT_THAT(Section(run.out, "Rollback"), Not(::testing::IsEmpty()));
        // Two missing images would compare as equal, so an empty one must stop the test before the
        // comparisons.
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(before.size(), after.size());
        const auto verdict = Section(run.out, "Flash verdict");
        ASSERT_FALSE(verdict.empty()) << run.out;
        // The demo's claim is checked against the images in both directions: "identical" needs
        // equal bytes, and a list of blocks needs the same count as the images show. The count is
        // compared, not which blocks they are.
        if (verdict[0] == "  identical to before") {
            EXPECT_TRUE(before == after) << "the demo says identical, the chip differs";
        } else {
            EXPECT_EQ(verdict[0], "  differs from before in these erase blocks:");
            const std::vector<std::string> ranges(verdict.begin() + 1, verdict.end());
            EXPECT_EQ(BlocksListed(ranges), DifferingBlocks(before, after)) << run.out;
        }
        // This check does not depend on the verdict text, so a demo that reports a failed rollback
        // correctly still fails here when a restored flash was expected.
        EXPECT_EQ(before == after, c.rolledBack) << run.out;
        if (!c.rolledBack) {
            // What a cut during writing leaves: the backup still holds every partition.
            const auto cut = Section(run.out, "After the power cut (power back on, as after a restart)");
            // One matching line is expected for each of the eight partitions.
            EXPECT_EQ(std::count_if(cut.begin(), cut.end(),
                                    [](const std::string& line) {
                                        return line.find("exactly as before the update") !=
                                               std::string::npos;
                                    }),
                      8) << run.out;
        }
    }
}

}  // namespace
