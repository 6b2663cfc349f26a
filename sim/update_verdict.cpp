/*
 * Compares in-memory copies of the flash chip and of the staged files with what they held or
 * should hold, and turns the differences into a verdict or a list of problems. The two judgements
 * share no state and touch no disk or device, so the caller gathers every input first. The flash
 * judgement tries the cheap exact matches, then tests whether the backups could rebuild the old
 * chip, and ends at the first kind of failure it meets. The staging judgement runs through to its
 * end and collects all it finds.
 */
#include "sim/update_verdict.h"

#include <algorithm>
#include <cstdio>

namespace kivo::sim {

namespace {

// Ten characters and the terminator fit the buffer: 0x1F000 gives "0x0001F000".
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The match is on the start of the path, so files below a temporary folder count too:
// "KivoUpgradePackages.tmp.12/app.spk" is one. What follows ".tmp." is not checked.
bool IsTemporaryCopy(const std::string& path) {
    for (const char* name :
         {"KivoUpgrade.tar.gz", "KivoUpgradePackages", "KivoUpgradeIndexdb.tgz"}) {
        const std::string prefix = std::string(name) + ".tmp.";
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// Null means absent, which keeps a missing file apart from an empty one. The pointer leads into
// the map and lasts only as long as that entry.
const std::string* Find(const std::map<std::string, std::string>& files, const std::string& path) {
    const auto found = files.find(path);
    return found == files.end() ? nullptr : &found->second;
}

}  // namespace

// There is no default case, so a compiler can warn when a new outcome is not handled here.
const char* FlashOutcomeName(FlashOutcome outcome) {
    switch (outcome) {
        case FlashOutcome::kOld:
            return "old";
        case FlashOutcome::kNew:
            return "new";
        case FlashOutcome::kRestorable:
            return "restorable from the backup";
        case FlashOutcome::kNeither:
            break;
    }
    return "neither old nor new nor restorable";
}

FlashVerdict JudgeFlash(const Bytes& before, const Bytes& after, const Bytes& now,
                        std::uint32_t chipBase, const std::map<std::string, std::string>& backups,
                        std::uint32_t eraseBlock) {
    // When the update changes nothing, before and after are equal and the verdict is old.
    if (now == before) return {FlashOutcome::kOld, ""};
    if (now == after) return {FlashOutcome::kNew, ""};
    if (now.size() != before.size()) return {FlashOutcome::kNeither, "the chip changed size"};
    // The directory comes from the chip before the update, because a cut may have left the present
    // one half written.
    const auto directory = FindFisDirectory(before, chipBase, eraseBlock);
    if (!directory) return {FlashOutcome::kNeither, "no FIS directory before the update"};
    const std::vector<FisEntry> records =
        DecodeFisDirectory(std::span<const std::uint8_t>(before).subspan(*directory, eraseBlock));
    std::vector<bool> covered(before.size(), false);
    std::string missing;
    for (const FisEntry& record : records) {
        // Worked out in 64 bits so that adding the size cannot wrap: 0xFFFF0000 + 0x20000 stays
        // above the chip's size instead of becoming 0x10000. A record below the chip base does
        // wrap here, but the first half of the next test rejects it.
        const std::uint64_t offset = std::uint64_t{record.flashBase} - chipBase;
        if (record.flashBase < chipBase || offset + record.size > before.size()) {
            return {FlashOutcome::kNeither, "FIS record " + record.name + " lies outside the chip"};
        }
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(offset),
                  covered.begin() + static_cast<std::ptrdiff_t>(offset + record.size), true);
        // The sizes are compared before the bytes, which keeps the comparison inside the backup.
        // The cast in it matters where char is signed: a stored 0xFF would otherwise read as -1
        // and never equal 255.
        const std::string* backup = Find(backups, "mtd_" + record.name);
        const auto first = before.begin() + static_cast<std::ptrdiff_t>(offset);
        if (backup == nullptr) {
            missing += " mtd_" + record.name + " (missing)";
        } else if (backup->size() != record.size ||
                   !std::equal(
                       first, first + record.size, backup->begin(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
            missing += " mtd_" + record.name + " (" + std::to_string(backup->size()) +
                       " bytes, not the partition's " + std::to_string(record.size) + ")";
        }
    }
    // Reported only after the loop, so the detail names every partition whose backup is unusable.
    if (!missing.empty()) {
        return {FlashOutcome::kNeither, "the flash differs and the backup is not whole:" + missing};
    }
    // Changes inside a partition are ignored, since its backup brings them back; no backup holds
    // the bytes outside. Indexing the present chip is in range because the sizes were found equal
    // above.
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!covered[i] && now[i] != before[i]) {
            return {FlashOutcome::kNeither, "the chip changed outside every partition at " +
                                                Hex(chipBase + static_cast<std::uint32_t>(i))};
        }
    }
    return {FlashOutcome::kRestorable, ""};
}

std::vector<std::string> JudgeStaging(const std::map<std::string, std::string>& volume,
                                      const std::map<std::string, std::string>& package,
                                      const StagedSet& staged, bool reportedDone) {
    std::vector<std::string> problems;
    // Each staged file: whole or absent at its staged name; whole somewhere; staged once done.
    struct Item {
        std::string name;      // in the package
        std::string stagedAs;  // on the volume
        // Points into the staged set, which must outlive the items.
        const std::string* content;
        bool required;  // must be staged once done
    };
    std::vector<Item> items;
    if (staged.archive) items.push_back({"hda1.tgz", "KivoUpgrade.tar.gz", &*staged.archive, true});
    for (const auto& [name, content] : staged.packages) {
        items.push_back({"packages/" + name, "KivoUpgradePackages/" + name, &content, true});
    }
    if (staged.indexdb) {
        items.push_back({"indexdb.tgz", "KivoUpgradeIndexdb.tgz", &*staged.indexdb, true});
    }
    for (const Item& item : items) {
        const std::string* onVolume = Find(volume, item.stagedAs);
        const std::string* inPackage = Find(package, item.name);
        // Absence is no problem at this point, only different content is.
        if (onVolume != nullptr && *onVolume != *item.content) {
            problems.push_back(item.stagedAs + " holds " + std::to_string(onVolume->size()) +
                               " bytes, not the " + std::to_string(item.content->size()) + " of " +
                               item.name);
        }
        if (inPackage != nullptr && *inPackage != *item.content) {
            problems.push_back(item.name + " in the package holds " +
                               std::to_string(inPackage->size()) + " bytes, not its " +
                               std::to_string(item.content->size()));
        }
        // Two whole copies are accepted, one on each side; losing both is the failure.
        const bool whole = (onVolume != nullptr && *onVolume == *item.content) ||
                           (inPackage != nullptr && *inPackage == *item.content);
        if (!whole)
            problems.push_back(item.name + " is lost: whole neither staged nor in the package");
        // One fault can give several problems: a cut-short staged file that is gone from the
        // package, after a reported success, is listed as wrong content, as lost and as not staged
        // whole.
        if (reportedDone && item.required && (onVolume == nullptr || *onVolume != *item.content)) {
            problems.push_back("the update reported success, but " + item.stagedAs +
                               " is not staged whole");
        }
    }
    // Nothing else under a staged name (a temporary copy of an interrupted move aside).
    for (const auto& [path, content] : volume) {
        const bool underStaged = path == "KivoUpgrade.tar.gz" || path == "KivoUpgradeIndexdb.tgz" ||
                                 path.starts_with("KivoUpgradePackages/") ||
                                 path == "KivoUpgradePackages/";
        if (!underStaged || IsTemporaryCopy(path) || path == "KivoUpgradePackages/") continue;
        // With no archive in the staged set, even "KivoUpgrade.tar.gz" itself is a stray here.
        const bool known = std::any_of(items.begin(), items.end(),
                                       [&](const Item& item) { return item.stagedAs == path; });
        if (!known) problems.push_back("a stray file under a staged name: " + path);
    }
    return problems;
}

}  // namespace kivo::sim
