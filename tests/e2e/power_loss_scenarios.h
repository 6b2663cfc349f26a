// The scenarios of the power-loss tests: an update, the old release's boot migration and the mail
// package's database conversion, each on an appliance whose system folders and volumes are ext4
// file systems on the simulated disk (mounted strictly: only what a program syncs survives), with
// the cut, the reboot and the judgement of what the next boot finds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/package_builder.h"
#include "sim/power_cut.h"
#include "sim/update_verdict.h"

namespace kivo::test {

using sim::Appliance;
using sim::ApplianceOptions;
using sim::Board;
using sim::Bytes;
using sim::CrashTarget;
using sim::CutPoint;
using sim::CutResult;
using sim::Tree;

// A full update of the installed build 1000 to a package of build 1001, with a system archive,
// packages and an index archive, in /volume1/upd@te or (packageElsewhere) in /volumeUSB1/upd@te,
// a volume of its own file system, staged with -v /volume1.
class UpdateOnDisk {
  public:
    UpdateOnDisk(Board board, bool packageElsewhere);

    // A fresh appliance with the package in place and everything so far on the disk.
    [[nodiscard]] std::unique_ptr<Appliance> Start() const;
    [[nodiscard]] CrashTarget Target() const;
    [[nodiscard]] const ApplianceOptions& Options() const { return options_; }
    [[nodiscard]] const std::string& PackageDir() const { return packageDir_; }
    [[nodiscard]] const sim::StagedSet& Staged() const { return staged_; }
    // The chip before the update, and the chip base.
    [[nodiscard]] const Bytes& FlashBefore() const { return flashBefore_; }
    [[nodiscard]] std::uint32_t ChipBase() const { return chipBase_; }

    // What the appliance booted after a cut holds: the flash against before and `after` (the
    // chip an uninterrupted run leaves), and the staging ("R:0:" reported or not). Problems as
    // text; none when the next boot finds a sound state.
    [[nodiscard]] std::vector<std::string> Judge(Appliance& rebooted, const Bytes& after,
                                                 bool reportedDone) const;
    // The backup folder's files on the rebooted appliance (file name -> content).
    [[nodiscard]] std::map<std::string, std::string> Backups(const Appliance& rebooted) const;

  private:
    ApplianceOptions options_;
    std::string packageDir_;
    bool packageElsewhere_;
    sim::PackageSpec spec_;
    sim::StagedSet staged_;
    Bytes flashBefore_;
    std::uint32_t chipBase_ = 0;
};

// The old release's boot migration (build 2173) at one boot event, its files on the disk.
class MigrationOnDisk {
  public:
    explicit MigrationOnDisk(std::string event = "before_service_start");

    [[nodiscard]] std::unique_ptr<Appliance> Start() const;
    [[nodiscard]] CrashTarget Target() const;
    [[nodiscard]] const ApplianceOptions& Options() const { return options_; }
    // The migration's files (sim::MigrationTree) an uninterrupted run leaves.
    [[nodiscard]] const Tree& Expected() const { return expected_; }
    // Runs the migration again on the rebooted appliance, as the next boot does, and compares
    // the migration's files with those an uninterrupted run leaves, file by file: each as one
    // run leaves it or as a second leaves it (a few steps look at what the run before them did:
    // the zone step's clock file follows the zone in force before it). Problems as text.
    [[nodiscard]] std::vector<std::string> JudgeRerun(Appliance& rebooted) const;

  private:
    std::string event_;
    ApplianceOptions options_;
    Tree expected_;
    Tree expectedTwice_;
};

// mailupdater upgraded from 1.0.22: the database moves from the system folders
// (/var/packages/MailDepot/etc) to the package's target folder, a link to its folder on
// /volume1 (another file system), and is converted.
class MailConversionOnDisk {
  public:
    MailConversionOnDisk();

    [[nodiscard]] std::unique_ptr<Appliance> Start() const;
    [[nodiscard]] CrashTarget Target() const;
    [[nodiscard]] const ApplianceOptions& Options() const { return options_; }
    // Runs mailupdater again on the rebooted appliance, as the package's next upgrade does:
    // afterwards the database must be at its new place, converted, with every row, and gone
    // from the old. Before the rerun, a database must be whole at one of the two places.
    [[nodiscard]] std::vector<std::string> JudgeRerun(Appliance& rebooted) const;

  private:
    ApplianceOptions options_;
    std::string database_;  // the old database's bytes
    std::string scratch_;   // a host folder for the test side's SQLite work
};

// Runs the target on a fresh appliance and cuts the power at the point; the appliance booted
// again afterwards. `cut` receives the cut's result.
std::unique_ptr<Appliance> CutAndReboot(const std::unique_ptr<Appliance>& appliance,
                                        const CrashTarget& target, const CutPoint& point,
                                        const ApplianceOptions& options, CutResult& cut);

}  // namespace kivo::test
