// Releases and update packages in the simulated appliance.
#include "sim/package_builder.h"

#include <gtest/gtest.h>

#include "sim/appliance.h"

namespace {

using namespace kivo::sim;

// The iterator range sets the length, so zero bytes inside an image survive and the result can be
// compared with what ReadFile returns.
std::string Bytes(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Release, StandardReleasesLeaveTheDocumentedRoomAndDifferOnlyWhereBuildsDiffer) {
    const Release a = StandardRelease(Board::Normal, 1000);
    const Release b = StandardRelease(Board::Normal, 1001);
    const FlashSpec flash = InstalledFlash(a);
    // Erase blocks that must stay free behind each image. A partition outside this map is expected
    // to be identical in both builds.
    const std::map<std::string, int> spareBlocks = {{"zImage", 1}, {"rd.gz", 8}, {"AllLib.tgz", 6}};
    for (const auto& partition : flash.partitions) {
        const auto content = a.partitions.find(partition.name);
        // A flash partition without content in the release has nothing to measure or compare.
        if (content == a.partitions.end()) continue;
        if (const auto spare = spareBlocks.find(partition.name); spare != spareBlocks.end()) {
            // Rounds up to whole erase blocks: with blocks of 131072 bytes, an image of 131073
            // bytes gives 262144 / 131072 = 2 used blocks.
            const auto used = (content->second.size() + flash.eraseBlock - 1) / flash.eraseBlock;
            EXPECT_EQ(partition.size / flash.eraseBlock - used, spare->second) << partition.name;
            EXPECT_NE(content->second, b.partitions.at(partition.name)) << partition.name;
        } else {
            EXPECT_EQ(content->second, b.partitions.at(partition.name)) << partition.name;
        }
    }
    EXPECT_EQ(StandardRelease(Board::Junior, 1000).unique, kJuniorUnique);
    EXPECT_EQ(StandardRelease(Board::Junior, 1000).partitions.count("AllLib.tgz"), 0u);
}

TEST(Release, APackageCarriesTheMovablePartitionsByTheirImageFileNames) {
    const PackageSpec package = PackageOf(StandardRelease(Board::Normal, 1001));
    std::vector<std::string> files;
    for (const auto& [file, content] : package.images) files.push_back(file);
    // The vectors compare in order, so this also fixes the order in which the images are iterated:
    // by byte value, capitals before small letters. The rd.gz partition travels under the file
    // name rd.bin.
    EXPECT_EQ(files, (std::vector<std::string>{"AllLib.tgz", "RedBoot.msys", "rd.bin", "zImage"}));
    EXPECT_EQ(VersionFileText(package.version),
              "unique=\"kivo_ppc_nas4200\"\nmajorversion=\"4\"\nminorversion=\"0\"\n"
              "buildphase=\"0\"\nbuildnumber=\"1001\"\nextractsize=\"100000\"\n"
              "packageextractsize=\"1000\"\nindexdbextractsize=\"100\"\n");
}

TEST(Package, IsWrittenIntoTheApplianceWithARunnableUpdater) {
    const Release installed = StandardRelease(Board::Junior, 1000);
    ApplianceOptions options;
    // The options must describe the installed release before the appliance is constructed from
    // them.
    Install(options, installed);
    Appliance appliance(options);
    PackageSpec package = PackageOf(StandardRelease(Board::Junior, 1001));
    package.packages = {{"MailDepot.spk", "mail"}, {"Web.spk", "web"}};
    package.indexdb = "index";
    package.ubootScript = "#!/bin/sh\necho boot loader\n";
    BuildPackage(appliance, "/volume1/upd@te", package);

    for (const auto& [file, content] : package.images) {
        EXPECT_EQ(appliance.ReadFile("/volume1/upd@te/" + file), Bytes(content)) << file;
    }
    // The dereference relies on PackageOf having set hda1 for this release.
    EXPECT_EQ(appliance.ReadFile("/volume1/upd@te/hda1.tgz"), *package.hda1);
    EXPECT_EQ(appliance.ReadFile("/volume1/upd@te/packages/Web.spk"), "web");
    EXPECT_EQ(appliance.ReadFile("/volume1/upd@te/indexdb.tgz"), "index");
    // Running the script, not just reading it, shows that its lines arrived intact: the echo must
    // give exactly this output.
    EXPECT_EQ(appliance.Run({"/bin/sh", "/volume1/upd@te/uboot_do_upd.sh"}).out, "boot loader\n");
    EXPECT_NE(
        appliance.ReadFile("/volume1/upd@te/VERSION").find("unique=\"kivo_ppc_nas1200_junior\""),
        std::string::npos);
    // The installed side: flash and VERSION of the installed build, junior model identifier.
    EXPECT_EQ(appliance.ReadFile("/etc.defaults/VERSION"),
              "majorversion=\"4\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1000\"\n");
    EXPECT_EQ(appliance.Run({"/bin/get_key_value", "/etc.defaults/kivoinfo.conf", "unique"}).out,
              std::string(kJuniorUnique) + "\n");
    if (appliance.HasFlash()) {
        // 0x180000 is 1572864 bytes, or 1.5 MiB.
        EXPECT_EQ(appliance.Flash().Status().Window("mtd1").size, 0x180000u);
    }
    // The updater runs inside: its shared libraries came with it.
    const RunResult help = appliance.Run({"/volume1/upd@te/updater", "-h"});
    EXPECT_EQ(help.status, 0) << help.Describe();
    EXPECT_NE(help.out.find("updater [-h]"), std::string::npos) << help.out;
    // Only the first four characters are fixed; what follows the second colon may vary. An empty
    // file fails the comparison without an exception, because substr accepts position 0 of an
    // empty string.
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress").substr(0, 4), "A:0:");
}

}  // namespace
