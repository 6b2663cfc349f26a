// What a power cut left of an update, judged after the appliance booted again: the boot flash
// and the files the update staged. A cut may fall anywhere; what it leaves must always be one of
// these:
//
// - the flash as it was before the update, or as an uninterrupted update leaves it, byte for byte;
//   or else a backup on the disk from which the old flash comes back byte for byte: for every
//   partition of the FIS directory read before the update a file "mtd_<name>" holding exactly the
//   bytes the partition held, and the chip outside those partitions as it was;
// - every staged file whole or absent (never a part of one at a staged name), the system archive
//   whole at its staged name or still in the package, and, once the update reported success
//   ("R:0:"), everything staged whole under its staged name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/flash_layout.h"

namespace kivo::sim {

using Bytes = std::vector<std::uint8_t>;

enum class FlashOutcome { kOld, kNew, kRestorable, kNeither };

const char* FlashOutcomeName(FlashOutcome outcome);

struct FlashVerdict {
    FlashOutcome outcome = FlashOutcome::kNeither;
    std::string detail;  // why the flash is neither, or which partitions differ
};

// The chip now against the chip before the update and the one an uninterrupted update leaves,
// with the files of the backup folder on the disk (file name -> content; none when the folder is
// not there).
FlashVerdict JudgeFlash(const Bytes& before, const Bytes& after, const Bytes& now,
                        std::uint32_t chipBase, const std::map<std::string, std::string>& backups,
                        std::uint32_t eraseBlock = 64u << 10);

// What the update stages, from the package.
struct StagedSet {
    std::optional<std::string> archive;           // hda1.tgz
    std::map<std::string, std::string> packages;  // packages/<name>
    std::optional<std::string> indexdb;           // indexdb.tgz
};

// The problems with what the volume and the package folder hold (each a path -> content map of
// the files below them, paths relative to them: "KivoUpgrade.tar.gz", "packages/app.spk").
// Temporary copies ("<staged name>.tmp.<pid>", an interrupted move's) are no problem: the next
// update removes them. Empty when the staging is sound.
std::vector<std::string> JudgeStaging(const std::map<std::string, std::string>& volume,
                                      const std::map<std::string, std::string>& package,
                                      const StagedSet& staged, bool reportedDone);

}  // namespace kivo::sim
