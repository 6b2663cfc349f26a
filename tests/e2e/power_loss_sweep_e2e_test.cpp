// The power-loss sweep: the full update (normal board with its package on another volume, junior
// board with the package on the data volume), the old release's boot migration and the mail
// package's database conversion, each cut at the entry of every durability call it makes (every
// fsync, fdatasync, syncfs and sync), right after each, and at calls spread evenly over the run.
// After every cut the appliance boots again from what its disk and flash kept, and the next
// boot must find: the flash old, new or restorable byte for byte from the backup on the disk; the
// staged files whole or the update not reported done; the migration's and the conversion's rerun
// ending as an uninterrupted run ends. Each scenario's points are shared out over a few test
// cases so that they run side by side; every case prints its figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "power_loss_scenarios.h"

namespace {

using kivo::sim::Board;
using kivo::sim::Bytes;
using kivo::sim::CutPoint;
using kivo::sim::CutResult;
using kivo::sim::TracedCall;
using kivo::test::CutAndReboot;

constexpr int kShards = 4;
// Calls spread evenly over a run besides the durability calls.
constexpr int kSpread = 24;

enum class Scenario { kUpdateNormal, kUpdateJunior, kMigration, kMail };

struct SweepCase {
    Scenario scenario;
    int shard;
};

std::string NameOf(Scenario scenario) {
    switch (scenario) {
        case Scenario::kUpdateNormal:
            return "UpdateNormalBoardPackageOnAnotherVolume";
        case Scenario::kUpdateJunior:
            return "UpdateJuniorBoard";
        case Scenario::kMigration:
            return "OldReleaseMigration";
        case Scenario::kMail:
            break;
    }
    return "MailDatabaseConversion";
}

// The calls of a traced run whose description matches, by number.
long FirstMatch(const std::vector<TracedCall>& calls, const std::string& pattern) {
    const auto found = kivo::sim::CallsMatching(calls, pattern);
    return found.empty() ? 0 : found.front().number;
}

struct Figures {
    long calls = 0;
    long durabilityCalls = 0;
    std::size_t points = 0;
    std::size_t failures = 0;
};

void Print(const SweepCase& c, const Figures& f) {
    std::printf(
        "power-loss sweep %s, part %d of %d: %ld calls, %ld durability calls, %zu cuts "
        "here, %zu failures\n",
        NameOf(c.scenario).c_str(), c.shard + 1, kShards, f.calls, f.durabilityCalls, f.points,
        f.failures);
}

// This part's share of the points.
std::vector<long> Share(const std::vector<long>& points, int shard) {
    std::vector<long> share;
    for (std::size_t i = static_cast<std::size_t>(shard); i < points.size(); i += kShards) {
        share.push_back(points[i]);
    }
    return share;
}

long DurabilityCalls(const std::vector<TracedCall>& calls) {
    return static_cast<long>(kivo::sim::CallsMatching(calls, kivo::sim::kDurabilityCalls).size());
}

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << NameOf(c.scenario) << ", part " << c.shard + 1 << " of " << kShards;
}

class PowerLossSweep : public ::testing::TestWithParam<SweepCase> {};

// Cuts one scenario at its points and judges every reboot; `judge` gives the problems of one.
template <typename Setup, typename Judge>
void Sweep(const SweepCase& c, const Setup& scenario, Judge judge) {
    const auto traced = scenario.Start();
    const std::vector<TracedCall> calls = kivo::sim::TraceCalls(*traced, scenario.Target());
    ASSERT_FALSE(calls.empty());
    Figures figures{calls.back().number, DurabilityCalls(calls), 0, 0};
    const std::vector<long> points = Share(kivo::sim::SweepPoints(calls, kSpread), c.shard);
    figures.points = points.size();
    for (const long point : points) {
        SCOPED_TRACE("cut at call " + std::to_string(point) + ": " +
                     calls[static_cast<std::size_t>(point - 1)].description);
        CutResult cut;
        const auto rebooted = CutAndReboot(scenario.Start(), scenario.Target(), CutPoint::At(point),
                                           scenario.Options(), cut);
        ASSERT_TRUE(cut.cut);
        const std::vector<std::string> problems = judge(calls, cut, *rebooted);
        if (!problems.empty()) ++figures.failures;
        for (const auto& problem : problems) ADD_FAILURE() << problem;
    }
    Print(c, figures);
}

TEST_P(PowerLossSweep, TheNextBootFindsASoundState) {
    const SweepCase c = GetParam();
    switch (c.scenario) {
        case Scenario::kUpdateNormal:
        case Scenario::kUpdateJunior: {
            const bool normal = c.scenario == Scenario::kUpdateNormal;
            const kivo::test::UpdateOnDisk update(normal ? Board::Normal : Board::Junior, normal);
            // The flash an uninterrupted update leaves.
            const auto whole = update.Start();
            const auto run = whole->Run(update.Target().argv, update.Target().run);
            ASSERT_EQ(run.status, 0) << run.Describe();
            const Bytes after = whole->Flash().Image();
            Sweep(c, update,
                  [&](const std::vector<TracedCall>& calls, const CutResult& cut,
                      kivo::sim::Appliance& rebooted) {
                      // Done once the result record was written (before the cut's call).
                      const long done =
                          FirstMatch(calls, "^(write|pwrite64) /tmp/update\\.progress \"R:0:");
                      return update.Judge(rebooted, after, done != 0 && cut.call > done);
                  });
            break;
        }
        case Scenario::kMigration: {
            const kivo::test::MigrationOnDisk migration;
            Sweep(c, migration,
                  [&](const std::vector<TracedCall>&, const CutResult&,
                      kivo::sim::Appliance& rebooted) { return migration.JudgeRerun(rebooted); });
            break;
        }
        case Scenario::kMail: {
            const kivo::test::MailConversionOnDisk mail;
            Sweep(c, mail,
                  [&](const std::vector<TracedCall>&, const CutResult&,
                      kivo::sim::Appliance& rebooted) { return mail.JudgeRerun(rebooted); });
            break;
        }
    }
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> cases;
    for (const Scenario scenario : {Scenario::kUpdateNormal, Scenario::kUpdateJunior,
                                    Scenario::kMigration, Scenario::kMail}) {
        for (int shard = 0; shard < kShards; ++shard) cases.push_back({scenario, shard});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLossSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& param) {
                             return NameOf(param.param.scenario) + "Part" +
                                    std::to_string(param.param.shard + 1);
                         });

}  // namespace
