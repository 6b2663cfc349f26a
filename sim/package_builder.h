// Releases and update packages for the simulated appliance.
//
// A Release is the set of flash partition contents of one build; installed, it becomes the
// appliance's flash (InstalledFlash) and its /etc.defaults/VERSION; packaged, it becomes the
// images of an update package directory (BuildPackage), next to VERSION, hda1.tgz, packages/,
// indexdb.tgz, an optional uboot_do_upd.sh and the updater under test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flashsim/flash_layout.h"

namespace kivo::sim {

class Appliance;

// The appliance's model identifier in the fixtures (/etc.defaults/kivoinfo.conf), and the one
// of a junior model (the "_junior" suffix makes the updater pick the junior board).
inline constexpr char kFixtureUnique[] = "kivo_ppc_nas4200";
inline constexpr char kJuniorUnique[] = "kivo_ppc_nas1200_junior";

struct Release {
    Board board = Board::Normal;
    int build = 1000;
    std::string unique = kFixtureUnique;
    // Partition name -> content.
    std::map<std::string, std::vector<std::uint8_t>> partitions;
};

// A release whose images fill the board's standard partitions most of the way: zImage, rd.gz and
// AllLib.tgz (contents that change with the build) leave 1, 8 and 6 erase blocks spare on the
// normal board; RedBoot and the fixed partitions have the same content in every build.
Release StandardRelease(Board board, int build);

// The release's partition contents on the board's standard flash layout.
FlashSpec InstalledFlash(const Release& release);

// Installs a release on an appliance to be: its flash, its /etc.defaults/VERSION and, for
// another model than the fixtures', the model identifier in both kivoinfo.conf files.
struct ApplianceOptions;
void Install(ApplianceOptions& options, const Release& release);

// The image file the package carries for a partition ("RedBoot" -> "RedBoot.msys",
// "rd.gz" -> "rd.bin", others their own name), from the engine's partition table.
std::string ImageFileName(Board board, const std::string& partition);

// VERSION keys in the order the updater reads them, quoted as the settings files are.
std::vector<std::pair<std::string, std::string>> VersionKeys(
    int build, const std::string& unique = kFixtureUnique);
std::string VersionFileText(const std::vector<std::pair<std::string, std::string>>& keys);

struct PackageSpec {
    std::vector<std::pair<std::string, std::string>> version = VersionKeys(1001);
    // Image file name -> content ("RedBoot.msys", "zImage", "rd.bin", "AllLib.tgz" ...).
    std::map<std::string, std::vector<std::uint8_t>> images;
    std::optional<std::string> hda1 = std::string("system archive\n");  // hda1.tgz
    std::map<std::string, std::string> packages;  // packages/<name>; none: no directory
    std::optional<std::string> indexdb;           // indexdb.tgz
    std::optional<std::string> ubootScript;       // uboot_do_upd.sh
    bool withUpdater = true;                      // the updater, as "updater"
    std::string updaterProgram;                   // its host path; "": this build's
};

// The package of a release: its VERSION and every movable partition's image.
PackageSpec PackageOf(const Release& release);

// The files of a package directory: path inside it -> content and mode. The updater is not
// among them: BuildPackage installs it with its libraries.
struct PackageFile {
    std::string content;
    unsigned mode = 0644;
};
std::map<std::string, PackageFile> PackageFiles(const PackageSpec& spec);

// Writes the package into a directory of the appliance (created when missing).
void BuildPackage(Appliance& appliance, const std::string& directory, const PackageSpec& spec);

}  // namespace kivo::sim
