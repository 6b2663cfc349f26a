/*
 * Makes up firmware releases as byte patterns and turns one Release into either an appliance's
 * starting state or an update package. StandardRelease fills the partition map from a size table.
 * Install then puts that map into the options an appliance is built from, while PackageOf,
 * PackageFiles and BuildPackage carry it step by step into a directory of an existing appliance.
 * Both routes take their VERSION text from VersionKeys and VersionFileText, so the order of the
 * keys matters to both.
 */
#include "sim/package_builder.h"

#include <strings.h>

#include <stdexcept>

#include "flash/partition_model.h"
#include "sim/appliance.h"

namespace kivo::sim {

namespace {

struct ContentSize {
    const char* partition;
    std::uint32_t normal;
    std::uint32_t junior;
    bool changesWithBuild;
};

// A size of 0 means the board's release leaves that partition out: a junior release gets neither
// AllLib.tgz nor kivocfg.
constexpr ContentSize kReleaseContents[] = {
    {"RedBoot", 0x2F000, 0x2F000, false},
    {"zImage", 0x1F0000, 0x170000, true},
    {"rd.gz", 0x280000, 0x1C0000, true},
    {"AllLib.tgz", 0x120000, 0, true},
    {"vendor", 0x800, 0x800, false},
    {"kivocfg", 0x4000, 0, false},
    {kRedBootConfigName, 0x1000, 0x1000, false},
};

}  // namespace

Release StandardRelease(Board board, int build) {
    Release release;
    release.board = board;
    release.build = build;
    release.unique = board == Board::Junior ? kJuniorUnique : kFixtureUnique;
    for (const auto& row : kReleaseContents) {
        const std::uint32_t size = board == Board::Junior ? row.junior : row.normal;
        if (size == 0) continue;
        // The build number joins the seed only where the row says so: build 1000 seeds
        // "zImage-1000" but plain "vendor", so two builds differ in the first and agree in the
        // second.
        const std::string seed =
            std::string(row.partition) + (row.changesWithBuild ? "-" + std::to_string(build) : "");
        release.partitions[row.partition] = PatternBytes(size, seed);
    }
    return release;
}

FlashSpec InstalledFlash(const Release& release) {
    return StandardFlash(release.board, release.partitions);
}

void Install(ApplianceOptions& options, const Release& release) {
    options.flash = InstalledFlash(release);
    // A junior board's kernel reports a hardware version ending in "-j".
    if (release.board == Board::Junior) options.kernel.hardwareVersion = "kivo-ppc-1-j";
    auto keys = VersionKeys(release.build);
    // Keeps "unique" to "buildnumber". The copy below starts at begin() + 1 and so drops "unique"
    // too, leaving the three version keys and the build number. A key inserted earlier in
    // VersionKeys would push "buildnumber" out.
    keys.resize(5);  // an installed system's VERSION has no package sizes
    options.files["/etc.defaults/VERSION"] = VersionFileText(
        std::vector<std::pair<std::string, std::string>>(keys.begin() + 1, keys.end()));
    // For the fixture model nothing is written here; for another model both entries replace what
    // the options held for these paths.
    if (release.unique != kFixtureUnique) {
        const std::string settings =
            "unique=\"" + release.unique + "\"\nsupportraid=\"no\"\nsupportMTU=\"yes\"\n";
        options.files["/etc.defaults/kivoinfo.conf"] = settings;
        options.files["/etc/kivoinfo.conf"] = settings + "eth0_mtu=\"1500\"\n";
    }
}

// The name is compared without regard to case, and a partition that the board's table lacks throws
// instead of giving an empty name.
std::string ImageFileName(Board board, const std::string& partition) {
    for (const auto& row : BoardTable(board)) {
        if (strcasecmp(row.name.c_str(), partition.c_str()) == 0) return row.file;
    }
    throw std::invalid_argument("the board has no partition " + partition);
}

std::vector<std::pair<std::string, std::string>> VersionKeys(int build, const std::string& unique) {
    return {{"unique", unique},
            {"majorversion", "4"},
            {"minorversion", "0"},
            {"buildphase", "0"},
            {"buildnumber", std::to_string(build)},
            {"extractsize", "100000"},
            {"packageextractsize", "1000"},
            {"indexdbextractsize", "100"}};
}

std::string VersionFileText(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text;
    // For example, {"buildnumber", "1001"} becomes the line buildnumber="1001".
    for (const auto& [key, value] : keys) text += key + "=\"" + value + "\"\n";
    return text;
}

PackageSpec PackageOf(const Release& release) {
    PackageSpec spec;
    spec.version = VersionKeys(release.build, release.unique);
    for (const auto& [partition, content] : release.partitions) {
        if (UPDTIsFixedPartition(partition.c_str()) != 0) continue;
        spec.images[ImageFileName(release.board, partition)] = content;
    }
    return spec;
}

std::map<std::string, PackageFile> PackageFiles(const PackageSpec& spec) {
    std::map<std::string, PackageFile> files;
    files["VERSION"] = {VersionFileText(spec.version)};
    // The content is copied as an iterator range, so zero bytes inside an image do not end the
    // string early.
    for (const auto& [file, content] : spec.images)
        files[file] = {{content.begin(), content.end()}};
    if (spec.hda1) files["hda1.tgz"] = {*spec.hda1};
    for (const auto& [name, content] : spec.packages) files["packages/" + name] = {content};
    if (spec.indexdb) files["indexdb.tgz"] = {*spec.indexdb};
    // The script alone is given an executable mode; the other entries keep PackageFile's 0644.
    if (spec.ubootScript) files["uboot_do_upd.sh"] = {*spec.ubootScript, 0755};
    return files;
}

void BuildPackage(Appliance& appliance, const std::string& directory, const PackageSpec& spec) {
    appliance.MakeDirectories(directory);
    if (!spec.packages.empty()) appliance.MakeDirectories(directory + "/packages");
    for (const auto& [path, file] : PackageFiles(spec)) {
        appliance.WriteFile(directory + "/" + path, file.content, file.mode);
    }
    if (spec.withUpdater) {
        appliance.InstallProgram(
            spec.updaterProgram.empty() ? UpdaterProgram() : spec.updaterProgram,
            directory + "/updater");
    }
}

}  // namespace kivo::sim
