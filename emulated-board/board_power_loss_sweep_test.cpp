// The power-loss sweep on the emulated board: the full update (its package on /volume1) traced
// once on the board, then cut at the entry of the updater's durability calls (fsync, fdatasync,
// syncfs, sync, msync), in the full sweep also right after each, and at calls spread evenly over
// the run. Every cut is a boot of its own from the same disk and flash images: the board switches
// itself off at the call without a sync (crashpoint --power-off), boots again from what the cut
// left (its kernel replays the journals), and the host reads the disk and the chip and judges
// them as the simulated appliance's sweep does: the flash old, new or restorable byte for byte
// from the backup files on the disk, every staged file whole or absent, and all of it staged once
// the updater had written its result record "R:0:".
//
// CI's sweep (label board) cuts the normal board's update at the durability calls' entries and a
// few spread calls; the full sweep (label board-sweep, run by hand: ctest --preset board-sweep)
// both boards' at everything above. Each shares its points out over a few test cases that run
// side by side, and every case prints its figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corelib/shell_quote.h"
#include "emulated-board/emulated_board.h"
#include "sim/package_builder.h"
#include "sim/power_cut.h"
#include "sim/update_verdict.h"

namespace {

using kivo::board::BoardRun;
using kivo::board::EmulatedBoard;
using kivo::sim::Board;
using kivo::sim::Bytes;
using kivo::sim::TracedCall;

constexpr char kPackage[] = "upd@te";  // below /volume1
constexpr char kUpdater[] = "/volume1/upd@te/updater";
// On a memory file system of its own: a file on the disk would take inode numbers that the cut
// runs give to the updater's files.
constexpr char kCallList[] = "/mnt/update.calls";
// The updater's result record, written before it exits 0.
constexpr char kResultRecord[] = "^(write|pwrite64) /tmp/update\\.progress \"R:0:";
constexpr auto kBootLimit = std::chrono::seconds(300);
// A run does not always count the updater's calls as the traced run did: now and then it enters
// one call more or fewer early on, and every later call's number is one off. So a cut chooses its
// call by description and occurrence (StableCutPoint); a run that ended before it is made again.
constexpr int kAttempts = 3;

struct Plan {
    const char* name;
    kivo::sim::DurabilityCuts around;
    int spread;  // calls spread evenly over the run besides the durability calls
    int shards;
    std::vector<Board> boards;
};
const Plan kQuick{"Quick", kivo::sim::DurabilityCuts::kEntries, 4, 2, {Board::Normal}};
const Plan kFull{
    "Full", kivo::sim::DurabilityCuts::kEntriesAndAfter, 24, 4, {Board::Normal, Board::Junior}};

std::string BoardName(Board board) {
    return board == Board::Normal ? "Normal" : "Junior";
}

std::string Text(std::size_t size, std::string_view seed) {
    const Bytes bytes = kivo::sim::PatternBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// Runs the updater as the board's update scenario does (the cron daemon first), under crashpoint.
std::string UpdateUnderCrashpoint(const std::string& options) {
    return "board_step crond /usr/sbin/crond\n"
           "board_step update /.board/bin/crashpoint " +
           options + " -- " + kUpdater + "\n";
}

struct CutOutcome {
    std::vector<std::string> problems;
    int attempts = 0;
    bool shifted = false;  // the call had another number than in the traced run
};

// The update of build 1000 to 1001 with a system archive, packages and an index archive, on a
// board whose images are kept: every boot starts from them.
class UpdateOnTheBoard {
  public:
    explicit UpdateOnTheBoard(Board kind)
        : installed_(kivo::sim::StandardRelease(kind, 1000)),
          package_(kivo::sim::PackageOf(kivo::sim::StandardRelease(kind, 1001))) {
        package_.hda1 = Text(3u << 20, "hda1-1001");
        package_.packages = {{"app.spk", Text(1u << 20, "app-1001")}, {"tool.spk", "tool 1001\n"}};
        package_.indexdb = Text(200000, "indexdb-1001");
        staged_ = {package_.hda1, package_.packages, package_.indexdb};
        board_.emplace(kivo::board::UpdateSetup(installed_, package_));
        before_ = board_->FlashImage();
        board_->KeepImages();
    }

    // One uninterrupted update under crashpoint --list: its calls, and the chip it leaves.
    std::vector<TracedCall> Trace() {
        const BoardRun run =
            board_->Boot("mount -t tmpfs -o size=16m calls /mnt\n" +
                             UpdateUnderCrashpoint(std::string("--list ") + kCallList) +
                             "board_step calls cat " + kCallList + "\n",
                         kBootLimit);
        EXPECT_TRUE(run.finished) << run.console;
        EXPECT_THAT(run.Step("update").output, ::testing::HasSubstr("\nstatus 0\n")) << run.console;
        after_ = board_->FlashImage();
        EXPECT_NE(after_, before_) << "the update changed nothing on the flash";
        return kivo::sim::ParseCallList(run.Step("calls").output);
    }

    // Cuts the power at the call, from the kept images, and judges what the next boot finds;
    // `resultRecord` is the number of the traced call that wrote "R:0:".
    CutOutcome CutAt(const TracedCall& call, const std::vector<TracedCall>& calls,
                     long resultRecord) {
        const kivo::sim::CutPoint point = kivo::sim::StableCutPoint(calls, call.number);
        const std::string options = "--kill-at-match " + kivo::ShellQuote(point.pattern) +
                                    " --nth " + std::to_string(point.nth) + " --power-off";
        // Done once the result record was written, before the call the power went at.
        const bool reportedDone = call.number > resultRecord;
        std::string console;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            board_->RestoreImages();
            const BoardRun run = board_->Boot(UpdateUnderCrashpoint(options), kBootLimit);
            if (run.timedOut) {
                return {{"the board did not switch itself off:\n" + run.console}, attempt};
            }
            const auto stopped = kivo::board::PowerOffCall(run);
            if (!stopped) {
                console = run.console;
                continue;
            }
            const bool shifted = !stopped->starts_with(std::to_string(call.number) + " ");
            // The board boots again from what the cut left: its kernel mounts the system
            // partition and /volume1 (the journals replayed, the orphans released), and what it
            // finds is judged.
            const BoardRun again = board_->Boot("board_step volume ls -a /volume1\n", kBootLimit);
            if (!again.finished || again.Step("volume").status != 0) {
                return {{"the board did not boot again after the cut:\n" + again.console},
                        attempt,
                        shifted};
            }
            return {Judge(reportedDone), attempt, shifted};
        }
        return {{"the update ended before call " + std::to_string(call.number) + " (" +
                 call.description + ") in each of " + std::to_string(kAttempts) +
                 " runs, the last:\n" + console},
                kAttempts};
    }

  private:
    [[nodiscard]] std::vector<std::string> Judge(bool reportedDone) const {
        std::vector<std::string> problems;
        const auto volume = kivo::sim::FilesBelow(board_->VolumeTree(), "");
        const auto package = kivo::sim::FilesBelow(volume, kPackage);
        const kivo::sim::FlashVerdict flash = kivo::sim::JudgeFlash(
            before_, after_, board_->FlashImage(), kivo::sim::InstalledFlash(installed_).chipBase,
            kivo::sim::FilesBelow(package, "b@ckup"));
        if (flash.outcome == kivo::sim::FlashOutcome::kNeither) {
            problems.push_back("the flash is " +
                               std::string(kivo::sim::FlashOutcomeName(flash.outcome)) + ": " +
                               flash.detail);
        }
        for (std::string& problem :
             kivo::sim::JudgeStaging(volume, package, staged_, reportedDone)) {
            problems.push_back(std::move(problem));
        }
        return problems;
    }

    kivo::sim::Release installed_;
    kivo::sim::PackageSpec package_;
    kivo::sim::StagedSet staged_;
    std::optional<EmulatedBoard> board_;
    Bytes before_;
    Bytes after_;
};

struct SweepCase {
    const Plan* plan;
    Board board;
    int shard;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.plan->name << " sweep, " << BoardName(c.board) << " board, part " << c.shard + 1;
}

// This case's share of the points.
std::vector<long> Share(const std::vector<long>& points, int shard, int shards) {
    std::vector<long> share;
    for (std::size_t i = static_cast<std::size_t>(shard); i < points.size();
         i += static_cast<std::size_t>(shards)) {
        share.push_back(points[i]);
    }
    return share;
}

class BoardPowerLossSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(BoardPowerLossSweep, TheNextBootFindsASoundState) {
    const SweepCase c = GetParam();
    const auto started = std::chrono::steady_clock::now();
    UpdateOnTheBoard update(c.board);
    const std::vector<TracedCall> calls = update.Trace();
    ASSERT_FALSE(calls.empty());
    const std::vector<TracedCall> results = kivo::sim::CallsMatching(calls, kResultRecord);
    ASSERT_FALSE(results.empty()) << "the traced update wrote no result record";
    const long durabilityCalls =
        static_cast<long>(kivo::sim::CallsMatching(calls, kivo::sim::kDurabilityCalls).size());
    const std::vector<long> points = Share(
        kivo::sim::SweepPoints(calls, c.plan->spread, c.plan->around), c.shard, c.plan->shards);
    std::size_t failures = 0;
    int again = 0;
    int shifted = 0;
    for (const long point : points) {
        const TracedCall& call = calls[static_cast<std::size_t>(point - 1)];
        SCOPED_TRACE("cut at call " + std::to_string(point) + ": " + call.description);
        const CutOutcome outcome = update.CutAt(call, calls, results.front().number);
        again += outcome.attempts - 1;
        if (outcome.shifted) ++shifted;
        if (!outcome.problems.empty()) ++failures;
        for (const auto& problem : outcome.problems) ADD_FAILURE() << problem;
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    std::printf(
        "board power-loss sweep %s, %s board, part %d of %d: %ld calls, %ld durability "
        "calls, %zu cuts here, %zu failures, %d at another call number than traced, %d made "
        "again (%lld s)\n",
        c.plan->name, c.board == Board::Normal ? "normal" : "junior", c.shard + 1, c.plan->shards,
        calls.back().number, durabilityCalls, points.size(), failures, shifted, again,
        static_cast<long long>(took.count()));
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> cases;
    for (const Plan* plan : {&kQuick, &kFull}) {
        for (const Board board : plan->boards) {
            for (int shard = 0; shard < plan->shards; ++shard)
                cases.push_back({plan, board, shard});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Update, BoardPowerLossSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                             return BoardName(param.param.board) + "Board" +
                                    param.param.plan->name + "Part" +
                                    std::to_string(param.param.shard + 1);
                         });

}  // namespace
