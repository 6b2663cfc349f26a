// The demo with a fault armed at each point: the update stops with the point's error, the
// rollback runs, and the verdict the demo prints about the flash agrees with the chip images it
// saved from the simulator before and after the run. After the power cut, what it shows of the
// backup on the disk agrees with the disk image it saved, read here with the host's ext4 tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "flashsim/flash_layout.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct DemoRun {
    int status = -1;
    std::string out;
};

DemoRun RunDemo(const std::string& point, const std::string& saveDir) {
    const std::string command =
        std::string(KIVO_DEMO) + " --plain --fail " + point + " --save-flash " + saveDir + " 2>&1";
    DemoRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        run.out.append(chunk, n);
    const int status = pclose(pipe);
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

// The two listings of the backup after a power cut: as the page cache showed it, and on the
// disk after the restart (each "    mtd_<name> <size> bytes, <verdict>" or "    no backup
// folder").
std::pair<std::vector<std::string>, std::vector<std::string>> BackupListings(
    const std::vector<std::string>& section) {
    std::vector<std::string> cached;
    std::vector<std::string> onDisk;
    std::vector<std::string>* into = nullptr;
    for (const auto& line : section) {
        if (line.find("as the page cache showed it") != std::string::npos) into = &cached;
        if (line.find("on the disk after the restart") != std::string::npos) into = &onDisk;
        if (into != nullptr && (line.starts_with("    mtd_") || line == "    no backup folder")) {
            into->push_back(line);
        }
    }
    return {cached, onDisk};
}

std::string HostOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// The demo's lines for the backup folder on the data partition (3) of the saved disk image, read
// with the host's ext4 tools: the partition copied out, its journal replayed, each file dumped
// and compared with the partition it backs up in the chip image before the update.
std::vector<std::string> BackupOnTheDisk(const std::string& dir, const std::vector<char>& chip) {
    constexpr std::uint64_t kStart = 1335296;
    constexpr std::uint64_t kSectors = 196608;
    const std::string part = dir + "/data.img";
    const std::string tools = "PATH=/usr/sbin:/sbin:$PATH ";
    HostOutput("dd if=" + dir + "/disk.img of=" + part + " bs=512 skip=" + std::to_string(kStart) +
               " count=" + std::to_string(kSectors) + " conv=sparse");
    HostOutput(tools + "e2fsck -y -E journal_only " + part);
    // The package itself was synced before the update: seeing it shows the disk is read.
    const std::string package = HostOutput(tools + "debugfs -R 'ls -p /upd@te' " + part);
    if (package.find("/updater/") == std::string::npos) return {"the disk image cannot be read"};
    const std::string listing = HostOutput(tools + "debugfs -R 'ls -p /upd@te/b@ckup' " + part);
    std::vector<std::uint8_t> image(chip.begin(), chip.end());
    const auto fisAt = kivo::sim::FindFisDirectory(image, 0xFF800000, 64u << 10);
    if (!fisAt) return {"no FIS directory in before.img"};
    const auto fis = kivo::sim::DecodeFisDirectory(
        std::span<const std::uint8_t>(image).subspan(*fisAt, 64u << 10));
    std::map<std::string, std::string> partitions;
    for (const auto& entry : fis) {
        const auto offset = entry.flashBase - 0xFF800000u;
        partitions[entry.name] =
            std::string(chip.begin() + offset, chip.begin() + offset + entry.size);
    }
    // "/inode/mode/uid/gid/name/size/" per entry.
    std::map<std::string, std::uint64_t> sizes;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '/');) fields.push_back(field);
        if (fields.size() >= 7 && fields[5].starts_with("mtd_")) {
            sizes[fields[5].substr(4)] = std::stoull(fields[6]);
        }
    }
    if (sizes.empty() && listing.find("/./") == std::string::npos) return {"    no backup folder"};
    std::vector<std::string> expected;
    for (const auto& [name, content] : partitions) {
        if (sizes.count(name) == 0) {
            char line[96];
            std::snprintf(line, sizeof line, "    mtd_%-16s missing", name.c_str());
            expected.push_back(line);
            continue;
        }
        const std::string dumped = dir + "/dumped";
        HostOutput(tools + "debugfs -R 'dump \"/upd@te/b@ckup/mtd_" + name + "\" " + dumped + "' " +
                   part);
        std::ifstream in(dumped, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        char line[160];
        std::snprintf(
            line, sizeof line, "    mtd_%-16s %llu bytes, %s", name.c_str(),
            static_cast<unsigned long long>(sizes[name]),
            kept == content ? "the partition exactly as before the update" : "NOT as before");
        expected.push_back(line);
    }
    return expected;
}

TEST(DemoFail, EachPointStopsTheUpdateAndTheVerdictMatchesTheFlash) {
    const struct {
        const char* point;
        const char* result;
        bool rolledBack;  // the rollback restored the flash
    } cases[] = {
        {"erase", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"",
         true},
        {"write", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"",
         true},
        {"verify",
         "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"", true},
        {"fis", "updater exit status 20 (error_update_unknown), final progress record \"P:-20:\"",
         true},
        {"staging", "updater exit status 26 (error_patch), final progress record \"C:-26:\"", true},
        // The whole appliance stops at the cut: no exit status, no rollback.
        {"power-cut", "The power failed at the updater's call", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        char dirTemplate[] = "demo-flash.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate;
        // Removed however the case ends.
        const std::unique_ptr<const std::string, void (*)(const std::string*)> removal(
            &dir, [](const std::string* path) { std::filesystem::remove_all(*path); });
        const DemoRun run = RunDemo(c.point, dir);
        const auto before = ReadImage(dir + "/before.img");
        const auto after = ReadImage(dir + "/after.img");

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.result));
        EXPECT_THAT(run.out, HasSubstr("stopped in stage "));
        EXPECT_THAT(run.out, Not(HasSubstr("fail to malloc mtd driver buffer")));
        EXPECT_THAT(Section(run.out, "Rollback"), Not(::testing::IsEmpty()));
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(before.size(), after.size());
        const auto verdict = Section(run.out, "Flash verdict");
        ASSERT_FALSE(verdict.empty()) << run.out;
        if (verdict[0] == "  identical to before") {
            EXPECT_TRUE(before == after) << "the demo says identical, the chip differs";
        } else {
            EXPECT_EQ(verdict[0], "  differs from before in these erase blocks:");
            const std::vector<std::string> ranges(verdict.begin() + 1, verdict.end());
            EXPECT_EQ(BlocksListed(ranges), DifferingBlocks(before, after)) << run.out;
        }
        EXPECT_EQ(before == after, c.rolledBack) << run.out;
        if (!c.rolledBack) {
            const auto cut =
                Section(run.out, "After the power cut (power back on, as after a restart)");
            const auto [cached, onDisk] = BackupListings(cut);
            // What the appliance showed when its power failed: every backup whole, in its page
            // cache.
            EXPECT_EQ(std::count_if(cached.begin(), cached.end(),
                                    [](const std::string& line) {
                                        return line.find("exactly as before the update") !=
                                               std::string::npos;
                                    }),
                      8)
                << run.out;
            // What the disk holds: the demo's account agrees with the disk image, read here on
            // its own (with the journal replayed).
            if (std::filesystem::exists(dir + "/disk.img")) {
                EXPECT_EQ(onDisk, BackupOnTheDisk(dir, before)) << run.out;
            } else {
                EXPECT_THAT(run.out, HasSubstr("the data volume is a tmpfs here"));
            }
        }
    }
}

}  // namespace
