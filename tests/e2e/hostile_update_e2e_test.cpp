// The update path against broken and hostile input: a FIS directory that an earlier release or a
// failed update left odd, package files that are links, FIFOs, folders or empty, VERSION values
// at the 64-bit limits, and things planted at the status files' and the lock's names. Each row
// is a whole update in the default mode (analysis, flash, staging) of the simulated appliance:
// normal board, build 1000 installed, the package of build 1001 in /volume1/upd@te. It runs with
// a time limit and is judged by its outcome alone:
//
//   - it ends within the limit;
//   - a refused update leaves the flash identical (every byte, every directory record, every
//     device window) and erased and wrote nothing;
//   - an update that reports success has every image of the package on its partition, as the FIS
//     directory records it (data length and bytes), every partition the package does not carry
//     as it was, and a directory whose records do not overlap;
//   - nothing is written through a link: every file a planted link names is as it was.
//
// A row prepares its case (the flash, the package, the appliance's options), plants what it
// needs once the package is in place, names the outcome it expects and may check more of what
// its case is about. New cases are new rows in one of the tables below.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/appliance.h"
#include "sim/memory_cgroup.h"
#include "sim/package_builder.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::RunResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr std::uint32_t kBlock = 0x10000;
// A whole update of the small flash takes a few seconds; one that runs this long has blocked.
constexpr std::chrono::milliseconds kHangLimit = 60s;

// What a row prepares before the appliance starts.
struct Arrangement {
    ApplianceOptions options;
    kivo::sim::PackageSpec package;
    std::uint64_t memoryLimit = 0;  // bytes of a memory cgroup the updater runs in; 0: none
    std::string packageDir = kPackageDir;
    std::vector<std::string> arguments;  // the updater's options
};

// A row's run: the update's result, and those of other runs a row starts beside it.
struct RowRun {
    RunResult update;
    std::vector<RunResult> others;
};

enum class Expect { kRefused, kSucceeded };

struct Row {
    const char* name;
    std::function<void(Arrangement&)> prepare;
    std::function<void(Appliance&)> plant;
    Expect expect;
    int error = 0;  // the update error number of a refusal
    std::function<void(Appliance&, const RowRun&)> check = {};
    // Runs the update (and whatever runs beside it); by default the update alone.
    std::function<RowRun(Appliance&, const std::vector<std::string>& update)> run = {};
};

std::string Dump(Appliance& appliance) {
    std::string text = "\nsystem log:\n";
    for (const auto& line : appliance.LogLines()) text += "  " + line.text + "\n";
    return text;
}

void Plant(Appliance& appliance, const std::string& command) {
    const RunResult result = appliance.Shell(command);
    ASSERT_EQ(result.status, 0) << command << ": " << result.Describe();
}

std::string PackageFile(const std::string& name) {
    return std::string(kPackageDir) + "/" + name;
}

// Replaces a file of the package by what the shell command makes at its name ("$f").
std::function<void(Appliance&)> ReplacePackageFile(const std::string& name,
                                                   const std::string& make) {
    return [=](Appliance& appliance) {
        Plant(appliance, "f='" + PackageFile(name) + "'; rm -rf \"$f\" && " + make);
    };
}

// The installed flash with its FIS directory's records changed; the devices' windows come from
// the changed directory, as the driver makes them at boot.
void ChangeDirectory(Arrangement& setup,
                     const std::function<void(std::vector<FisEntry>&)>& change) {
    kivo::sim::FlashSpec& flash = *setup.options.flash;
    std::vector<std::uint8_t> image = kivo::sim::BuildFlashImage(flash);
    const auto offset = kivo::sim::FindFisDirectory(image, flash.chipBase, flash.eraseBlock);
    ASSERT_TRUE(offset.has_value());
    auto records = kivo::sim::DecodeFisDirectory(std::span(image).subspan(*offset));
    change(records);
    std::fill_n(image.begin() + *offset, flash.eraseBlock, 0xFF);
    std::size_t at = *offset;
    for (const FisEntry& record : records) {
        const auto bytes = kivo::sim::EncodeFisRecord(record);
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
        at += bytes.size();
    }
    flash.image = std::move(image);
}

FisEntry& RecordOf(std::vector<FisEntry>& records, const std::string& name) {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const FisEntry& e) { return e.name == name; });
    if (found == records.end()) throw std::runtime_error("no FIS record " + name);
    return *found;
}

// The partition an image file of the package is written to.
std::string PartitionOfImage(const std::string& file) {
    for (const auto& row : kivo::sim::BoardTable(Board::Normal)) {
        if (row.file == file) return row.name;
    }
    return "";
}

// A kernel image one erase block larger than its partition: the update must resize.
Bytes GrownKernel() {
    return kivo::sim::PatternBytes(0x200000 + 1, "zImage-1001-grown");
}

std::function<void(Arrangement&)> SetVersion(const std::string& key, const std::string& value) {
    return [=](Arrangement& setup) {
        for (auto& [k, v] : setup.package.version) {
            if (k == key) v = value;
        }
    };
}

// A log line of the update mentions the fragment.
std::function<void(Appliance&, const RowRun&)> Logs(const std::string& fragment) {
    return [=](Appliance& appliance, const RowRun&) {
        EXPECT_THAT(appliance.LogMatching(fragment), ::testing::Not(IsEmpty()))
            << fragment << Dump(appliance);
    };
}

// What the flash was before the run, and the judgement of the outcome.
class Judge {
  public:
    Judge(Appliance& appliance, const kivo::sim::FlashSpec& spec)
        : appliance_(appliance),
          chipBase_(spec.chipBase),
          image_(appliance.Flash().Image()),
          fis_(appliance.Flash().FisTable()),
          windows_(appliance.Flash().Status().windows) {}

    void Refused(int error, const RunResult& result) {
        EXPECT_EQ(result.status, error) << result.Describe() << Dump(appliance_);
        EXPECT_THAT(Progress(), ::testing::EndsWith(":-" + std::to_string(error) + ":"));
        EXPECT_TRUE(appliance_.Flash().Image() == image_) << "the flash changed\n"
                                                          << appliance_.Flash().Map();
        const auto fis = appliance_.Flash().FisTable();
        ASSERT_EQ(fis.size(), fis_.size());
        for (std::size_t i = 0; i < fis.size(); ++i) {
            EXPECT_TRUE(Same(fis[i], fis_[i])) << fis[i].name;
        }
        const auto windows = appliance_.Flash().Status().windows;
        ASSERT_EQ(windows.size(), windows_.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            SCOPED_TRACE(windows[i].device);
            EXPECT_EQ(windows[i].base, windows_[i].base);
            EXPECT_EQ(windows[i].size, windows_[i].size);
            EXPECT_EQ(windows[i].erases, windows_[i].erases) << "erased";
            EXPECT_EQ(windows[i].writes, windows_[i].writes) << "written";
        }
    }

    void Succeeded(const kivo::sim::PackageSpec& package, const RunResult& result) {
        ASSERT_EQ(result.status, 0) << result.Describe() << Dump(appliance_);
        EXPECT_EQ(Progress(), "R:0:");
        const auto fis = appliance_.Flash().FisTable();
        const auto chip = appliance_.Flash().Image();
        std::vector<std::string> carried;
        for (const auto& [file, image] : package.images) {
            const std::string partition = PartitionOfImage(file);
            carried.push_back(partition);
            // The directory itself (its record carries the boot loader's name, the engine's
            // table another case of it).
            if (strcasecmp(partition.c_str(), kivo::sim::kFisDirectoryName) == 0) continue;
            SCOPED_TRACE(partition);
            const FisEntry& record = Find(fis, partition);
            EXPECT_EQ(record.dataLength, image.size());
            const std::size_t at = record.flashBase - chipBase_;
            ASSERT_LE(at + image.size(), chip.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(),
                                   chip.begin() + static_cast<std::ptrdiff_t>(at)))
                << "the image is not intact on its partition\n"
                << appliance_.Flash().Map();
        }
        for (const FisEntry& before : fis_) {
            if (before.name == kivo::sim::kFisDirectoryName ||
                std::any_of(carried.begin(), carried.end(), [&](const std::string& name) {
                    return strcasecmp(name.c_str(), before.name.c_str()) == 0;
                })) {
                continue;
            }
            SCOPED_TRACE(before.name + " (not in the package)");
            EXPECT_TRUE(Same(Find(fis, before.name), before));
            const std::size_t at = before.flashBase - chipBase_;
            EXPECT_TRUE(std::equal(chip.begin() + static_cast<std::ptrdiff_t>(at),
                                   chip.begin() + static_cast<std::ptrdiff_t>(at + before.size),
                                   image_.begin() + static_cast<std::ptrdiff_t>(at)))
                << "changed\n"
                << appliance_.Flash().Map();
        }
        auto sorted = fis;
        std::sort(sorted.begin(), sorted.end(),
                  [](const FisEntry& a, const FisEntry& b) { return a.flashBase < b.flashBase; });
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            EXPECT_LE(std::uint64_t{sorted[i - 1].flashBase} + sorted[i - 1].size,
                      sorted[i].flashBase)
                << sorted[i - 1].name << " overlaps " << sorted[i].name << "\n"
                << appliance_.Flash().Map();
        }
    }

  private:
    std::string Progress() {
        if (appliance_.Shell("test -f /tmp/update.progress").status != 0) {
            return "(no progress file)";
        }
        std::string record = appliance_.ReadFile("/tmp/update.progress");
        const auto first = record.find(':');
        const auto second = record.find(':', first + 1);
        return second == std::string::npos ? record : record.substr(0, second + 1);
    }
    static bool Same(const FisEntry& a, const FisEntry& b) {
        return a.name == b.name && a.flashBase == b.flashBase && a.size == b.size &&
               a.dataLength == b.dataLength;
    }
    static const FisEntry& Find(const std::vector<FisEntry>& table, const std::string& name) {
        const auto found = std::find_if(table.begin(), table.end(), [&](const FisEntry& e) {
            return strcasecmp(e.name.c_str(), name.c_str()) == 0;
        });
        if (found == table.end()) throw std::runtime_error("no FIS record " + name);
        return *found;
    }

    Appliance& appliance_;
    std::uint32_t chipBase_;
    Bytes image_;
    std::vector<FisEntry> fis_;
    std::vector<kivo::sim::FlashWindowState> windows_;
};

// Files that planted links point at: none of them may change.
constexpr char kVictim[] = "/root/victim";
const std::string kVictimContent =
    "unique=\"x\"\nmajorversion=\"4\"\nminorversion=\"0\"\n"
    "buildphase=\"0\"\nbuildnumber=\"pw4u\"\nextractsize=\"1\"\n"
    "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n";

// ---------------------------------------------------------------------------------------------
// The FIS directory.

const std::vector<Row> kDirectoryRows = {
    {"RamdiskRecordStartsInsideTheKernelsLastBlock",
     [](Arrangement& setup) {
         ChangeDirectory(setup,
                         [](auto& records) { RecordOf(records, "rd.gz").flashBase -= kBlock; });
         setup.package.images["zImage"] = kivo::sim::PatternBytes(0x200000, "zImage-1001-full");
     },
     {},
     Expect::kRefused,
     19,
     Logs("FIS records [zImage] and [rd.gz] overlap")},
    // The ramdisk lies before the kernel; the kernel needs one block more, which the ramdisk
    // gives: the partitions are shifted in the order they lie in flash.
    {"PartitionsInAnotherFlashOrderThanTheTable",
     [](Arrangement& setup) {
         static constexpr kivo::sim::FlashLayoutRow kLayout[] = {
             {"RedBoot", 0x40000},
             {"rd.gz", 0x300000},
             {"zImage", 0x200000},
             {"AllLib.tgz", 0x180000},
             {"vendor", 0x10000},
             {"kivocfg", 0x110000},
             {kivo::sim::kRedBootConfigName, 0x10000},
             {kivo::sim::kFisDirectoryName, 0x10000}};
         setup.options.flash = kivo::sim::LaidOutFlash(
             Board::Normal, kLayout, kivo::sim::StandardRelease(Board::Normal, 1000).partitions);
         setup.package.images["zImage"] = GrownKernel();
         setup.package.images.erase("AllLib.tgz");
     },
     {},
     Expect::kSucceeded},
    {"LibraryRecordWithAnUnalignedBase",
     [](Arrangement& setup) {
         ChangeDirectory(setup,
                         [](auto& records) { RecordOf(records, "AllLib.tgz").flashBase += 0x100; });
         // The ramdisk needs one block more; the library, with the most room, would give it.
         setup.package.images["rd.bin"] = kivo::sim::PatternBytes(0x300000 + 1, "rd-1001-grown");
         setup.package.images["AllLib.tgz"] =
             kivo::sim::PatternBytes(0x100000, "AllLib-1001-small");
     },
     {},
     Expect::kRefused,
     19,
     [](Appliance& appliance, const RowRun& run) {
         Logs("FIS record [AllLib.tgz] is not on erase-block boundaries")(appliance, run);
         EXPECT_FALSE(appliance.Exists("/tmp/update.message")) << "a false alarm";
     }},
    // An unchanged boot loader (the package's image is the flash's) whose record claims more
    // data than room: the boot loader is never resized or rewritten because of it.
    {"BootLoaderDataLengthPastItsSize",
     [](Arrangement& setup) {
         ChangeDirectory(setup, [](auto& records) {
             FisEntry& record = RecordOf(records, "RedBoot");
             record.dataLength = record.size + kBlock;
         });
     },
     {},
     Expect::kRefused,
     19,
     Logs("FIS record [RedBoot] has more data than room")},
};

// ---------------------------------------------------------------------------------------------
// The files of the package.

// The directory of the flash as the update that grows the kernel by a block (taken from the
// ramdisk) leaves it, as a package would carry it.
Bytes DirectoryImage(const kivo::sim::Release& installed, const kivo::sim::PackageSpec& package,
                     bool asTheUpdateLeavesIt) {
    auto flash = kivo::sim::InstalledFlash(installed);
    const auto chip = kivo::sim::BuildFlashImage(flash);
    const auto offset = kivo::sim::FindFisDirectory(chip, flash.chipBase, flash.eraseBlock);
    auto records = kivo::sim::DecodeFisDirectory(std::span(chip).subspan(*offset));
    if (asTheUpdateLeavesIt) {
        for (FisEntry& record : records) {
            const auto image =
                package.images.find(kivo::sim::ImageFileName(Board::Normal, record.name));
            if (image != package.images.end() && record.name != "RedBoot" &&
                record.name != kivo::sim::kFisDirectoryName) {
                record.dataLength = static_cast<std::uint32_t>(image->second.size());
            }
        }
        RecordOf(records, "zImage").size += kBlock;
        RecordOf(records, "rd.gz").flashBase += kBlock;
        RecordOf(records, "rd.gz").size -= kBlock;
    }
    Bytes directory(kBlock, 0xFF);
    std::size_t at = 0;
    for (const FisEntry& record : records) {
        const auto bytes = kivo::sim::EncodeFisRecord(record);
        std::copy(bytes.begin(), bytes.end(), directory.begin() + static_cast<std::ptrdiff_t>(at));
        at += bytes.size();
    }
    return directory;
}

std::function<void(Arrangement&)> CarryDirectory(bool asTheUpdateLeavesIt) {
    return [=](Arrangement& setup) {
        setup.package.images["zImage"] = GrownKernel();
        setup.package.images["FIS Directory"] = DirectoryImage(
            kivo::sim::StandardRelease(Board::Normal, 1000), setup.package, asTheUpdateLeavesIt);
    };
}

// The package without one of its images, and that name planted as the shell command makes it.
Row ImageRow(const char* name, const std::string& file, const std::string& make,
             const std::string& logged) {
    return {name,
            [file](Arrangement& setup) { setup.package.images.erase(file); },
            ReplacePackageFile(file, make),
            Expect::kRefused,
            19,
            Logs("file [" + file + "] of the patch package is refused: " + logged)};
}

const std::vector<Row> kPackageRows = {
    {"UntouchedPackage", {}, {}, Expect::kSucceeded},
    ImageRow("KernelImageIsALinkToItsOwnPartition", "zImage", "ln -s /dev/mtd1 \"$f\"",
             "it is a symbolic link"),
    ImageRow("KernelImageIsALinkToTheLibraryPartition", "zImage", "ln -s /dev/mtd3 \"$f\"",
             "it is a symbolic link"),
    ImageRow("KernelImageIsALinkToDevZero", "zImage", "ln -s /dev/zero \"$f\"",
             "it is a symbolic link"),
    ImageRow("LibraryImageIsAFifo", "AllLib.tgz", "mkfifo \"$f\"", "it is not a regular file"),
    ImageRow("RamdiskImageIsAFolder", "rd.bin", "mkdir \"$f\"", "it is a folder"),
    ImageRow("KernelImageIsEmpty", "zImage", ": > \"$f\"", "it is empty"),
    ImageRow("BootLoaderImageIsEmpty", "RedBoot.msys", ": > \"$f\"", "it is empty"),
    ImageRow("BootLoaderImageIsAFifo", "RedBoot.msys", "mkfifo \"$f\"", "it is not a regular file"),
    // A copy of /dev/zero would fill /tmp, which is memory on the appliance.
    [] {
        Row row = ImageRow("BootLoaderImageIsALinkToDevZeroIn256MiB", "RedBoot.msys",
                           "ln -s /dev/zero \"$f\"", "it is a symbolic link");
        const auto prepare = row.prepare;
        row.prepare = [prepare](Arrangement& setup) {
            prepare(setup);
            setup.memoryLimit = 256ull << 20;
        };
        const auto check = row.check;
        row.check = [check](Appliance& appliance, const RowRun& run) {
            check(appliance, run);
            EXPECT_EQ(appliance.Shell("ls /tmp/imgbuff* 2>/dev/null").out, "");
        };
        return row;
    }(),
    {"BootLoaderScriptIsAFifo", [](Arrangement& setup) { setup.package.ubootScript = "exit 0\n"; },
     ReplacePackageFile("uboot_do_upd.sh", "mkfifo \"$f\""), Expect::kSucceeded, 0,
     Logs("uboot_do_upd.sh is not a regular file, skip bootloader update")},
    {"BootLoaderScriptIsALinkToDevZero",
     [](Arrangement& setup) { setup.package.ubootScript = "exit 0\n"; },
     ReplacePackageFile("uboot_do_upd.sh", "ln -s /dev/zero \"$f\""), Expect::kSucceeded, 0,
     Logs("uboot_do_upd.sh is not a regular file, skip bootloader update")},
    // The package's directory image is written after every other partition: it must say where
    // the resize put them.
    {"DirectoryImageOfTheOldFlashWithAKernelThatNeedsAResize",
     CarryDirectory(false),
     {},
     Expect::kRefused,
     19,
     Logs("file [FIS Directory] of the patch package does not describe the flash the update "
          "leaves: record [zImage]")},
    {"DirectoryImageOfTheFlashTheResizeLeaves",
     CarryDirectory(true),
     {},
     Expect::kSucceeded,
     0,
     [](Appliance& appliance, const RowRun&) {
         const auto fis = appliance.Flash().FisTable();
         const auto zImage = std::find_if(fis.begin(), fis.end(),
                                          [](const FisEntry& e) { return e.name == "zImage"; });
         ASSERT_NE(zImage, fis.end());
         EXPECT_EQ(zImage->size, 0x200000u + kBlock);
     }},
    {"VersionIsALinkToAPrivateFile",
     {},
     [](Appliance& appliance) {
         appliance.WriteFile(kVictim, kVictimContent, 0600);
         ReplacePackageFile("VERSION", std::string("ln -s ") + kVictim + " \"$f\"")(appliance);
     },
     Expect::kRefused,
     7,
     [](Appliance& appliance, const RowRun& run) {
         Logs("the file [/volume1/upd@te/VERSION]")(appliance, run);
         EXPECT_THAT(appliance.LogMatching("pw4u"), IsEmpty()) << "a value of the file was logged";
         EXPECT_EQ(appliance.ReadFile(kVictim), kVictimContent);
     }},
    {"ExtractSizeAtTheLargest64BitValue",
     SetVersion("extractsize", "9223372036854775807"),
     {},
     Expect::kRefused,
     16,
     Logs("System Partition is not sufficient.")},
    {"ExtractSizeBeyond64Bits",
     SetVersion("extractsize", "99999999999999999999"),
     {},
     Expect::kRefused,
     16,
     Logs("System Partition is not sufficient.")},
    {"PackageSizeWhoseDoubleWraps",
     SetVersion("packageextractsize", "4611686018427387904"),
     {},
     Expect::kRefused,
     16,
     Logs("more than any volume can hold")},
};

// ---------------------------------------------------------------------------------------------
// The status files and the update lock.

constexpr char kHookScript[] =
    "touch /tmp/hook.waiting\nwhile [ ! -e /tmp/hook.go ]; do sleep 0.05; done\n";

// The update waits in its boot loader script while a second update is started beside it.
RowRun UpdateBesideASecondOne(Appliance& appliance, const std::vector<std::string>& update) {
    kivo::sim::RunOptions options;
    options.timeout = kHangLimit;
    const auto first = appliance.Start(update, options);
    const auto since = std::chrono::steady_clock::now();
    while (!appliance.Exists("/tmp/hook.waiting") && !appliance.TryWait(first) &&
           std::chrono::steady_clock::now() - since < 30s) {
        std::this_thread::sleep_for(20ms);
    }
    RowRun run;
    kivo::sim::RunOptions second;
    second.timeout = 20s;
    run.others.push_back(appliance.Run(update, second));
    appliance.WriteFile("/tmp/hook.go", "");
    run.update = appliance.Wait(first);
    return run;
}

const std::vector<Row> kStatusRows = {
    {"FolderWithFilesAtTheLockName",
     [](Arrangement& setup) { setup.package.ubootScript = kHookScript; },
     [](Appliance& appliance) {
         Plant(appliance,
               "mkdir -p /var/run/kivoupdate.lock && echo kept > "
               "/var/run/kivoupdate.lock/file");
     },
     Expect::kSucceeded, 0,
     [](Appliance& appliance, const RowRun& run) {
         ASSERT_THAT(run.others, SizeIs(1));
         EXPECT_EQ(run.others[0].status, 41)
             << "a second update ran beside the first: " << run.others[0].Describe()
             << Dump(appliance);
     },
     UpdateBesideASecondOne},
    {"FoldersAtTheStatusFileNames",
     {},
     [](Appliance& appliance) {
         for (const char* path :
              {"/tmp/update.progress", "/tmp/update.message", "/var/log/kivoupdate.log"}) {
             Plant(appliance,
                   std::string("mkdir -p ") + path + " && echo kept > " + path + "/file");
         }
     },
     Expect::kSucceeded,
     0,
     [](Appliance& appliance, const RowRun&) {
         EXPECT_THAT(appliance.Shell("cat /var/log/kivoupdate.log").out,
                     HasSubstr("Congratulation!! The update has been completed!!"));
         for (const char* path : {"/tmp/update.progress", "/var/log/kivoupdate.log"}) {
             SCOPED_TRACE(path);
             EXPECT_THAT(appliance.LogMatching(std::string(path) + " is a folder, moved to "),
                         SizeIs(1))
                 << Dump(appliance);
             EXPECT_THAT(appliance.LogMatching(std::string(path) + " is not a regular file"),
                         IsEmpty())
                 << Dump(appliance);
         }
         // A successful update sets no hint: the folder at the message file's name stays.
         EXPECT_THAT(appliance.LogMatching("/tmp/update.message"), IsEmpty()) << Dump(appliance);
     }},
    // The analysis refuses the package and sets its hint, beside a 1 GiB message file (sparse)
    // and inside a 128 MiB memory cgroup.
    {"HugeMessageFileIn128MiB",
     [](Arrangement& setup) {
         setup.memoryLimit = 128ull << 20;
         SetVersion("packageextractsize", "100000")(setup);  // 200000 KB on a 64 MiB volume
     },
     [](Appliance& appliance) {
         const int fd =
             open(appliance.HostPath("/tmp/update.message").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0) << "cannot make the message file";
         EXPECT_EQ(ftruncate(fd, 1ll << 30), 0);
         close(fd);
     },
     Expect::kRefused, 16,
     [](Appliance& appliance, const RowRun&) {
         EXPECT_EQ(appliance.ReadFile("/tmp/update.message"),
                   "extramsg=\"Insufficient capacity for update. Please make sure the volume has "
                   "at least 196.00 MB available.\"\n");
     }},
};

// ---------------------------------------------------------------------------------------------
// The staged names on the data volume, and a volume too small for what is staged.

const std::string kStagedArchive = "/volume1/KivoUpgrade.tar.gz";

// The package with packages and an index archive to stage.
void WithEverythingToStage(Arrangement& setup) {
    setup.package.hda1 = std::string(300000, 'h');
    setup.package.packages = {{"app.spk", std::string(200000, 'a')}, {"tool.spk", "tool\n"}};
    setup.package.indexdb = std::string(50000, 'i');
}

// What the staging left on /volume1: the archives whole under their names, never inside a
// leftover folder, the folder the planted links named untouched.
std::function<void(Appliance&, const RowRun&)> StagedWhole(bool packages, bool indexdb) {
    return [=](Appliance& appliance, const RowRun& run) {
        (void)run;
        EXPECT_EQ(
            appliance.Shell("test -f " + kStagedArchive + " && test ! -L " + kStagedArchive).status,
            0);
        EXPECT_EQ(appliance.ReadFile(kStagedArchive), std::string(300000, 'h'));
        EXPECT_EQ(appliance.Exists("/volume1/KivoUpgradePackages/app.spk"), packages);
        if (packages) {
            EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradePackages/app.spk"),
                      std::string(200000, 'a'));
            EXPECT_EQ(appliance.Shell("ls -A /volume1/KivoUpgradePackages").out,
                      "app.spk\ntool.spk\n");
        }
        EXPECT_EQ(appliance.Exists("/volume1/KivoUpgradeIndexdb.tgz"), indexdb);
        if (indexdb) {
            EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradeIndexdb.tgz"),
                      std::string(50000, 'i'));
        }
        EXPECT_EQ(appliance.Shell("ls -A /volume1/elsewhere").out, "kept\n");
        EXPECT_EQ(appliance.Shell("ls /volume1 | grep -c '[.]tmp[.]'").out, "0\n")
            << "a half copy left on the volume";
    };
}

constexpr char kElsewhere[] = "mkdir -p /volume1/elsewhere && echo kept > /volume1/elsewhere/kept";

const std::vector<Row> kStagingRows = {
    {"ALinkToAFolderAtTheStagedArchiveName", WithEverythingToStage,
     [](Appliance& appliance) {
         Plant(appliance,
               std::string(kElsewhere) + " && ln -s /volume1/elsewhere " + kStagedArchive);
     },
     Expect::kSucceeded, 0, StagedWhole(true, true)},
    {"ALeftoverFolderAtTheStagedArchiveName", WithEverythingToStage,
     [](Appliance& appliance) {
         Plant(appliance, std::string(kElsewhere) + " && mkdir -p " + kStagedArchive +
                              "/old && echo stale > " + kStagedArchive + "/old/file");
     },
     Expect::kSucceeded, 0, StagedWhole(true, true)},
    {"ALeftoverPackagesFolder", WithEverythingToStage,
     [](Appliance& appliance) {
         Plant(appliance, std::string(kElsewhere) +
                              " && mkdir -p /volume1/KivoUpgradePackages/packages && echo stale > "
                              "/volume1/KivoUpgradePackages/stale.spk");
     },
     Expect::kSucceeded, 0, StagedWhole(true, true)},
    {"LinksAtThePackagesAndIndexNames", WithEverythingToStage,
     [](Appliance& appliance) {
         Plant(appliance, std::string(kElsewhere) +
                              " && ln -s /volume1/elsewhere /volume1/KivoUpgradePackages && ln -s "
                              "/volume1/elsewhere /volume1/KivoUpgradeIndexdb.tgz");
     },
     Expect::kSucceeded, 0, StagedWhole(true, true)},
    // The package on another volume, /volume1 too small for its packages: they are not staged,
    // and nothing of them is left half-copied; the archive and the index are staged whole.
    {"StagingAcrossFileSystemsOntoAFullVolume",
     [](Arrangement& setup) {
         WithEverythingToStage(setup);
         setup.package.packages["big.spk"] = std::string(4u << 20, 'b');
         SetVersion("packageextractsize", "100")(setup);
         setup.options.volumes = {kivo::sim::VolumeSpec{"/volume1", 4u << 20},
                                  kivo::sim::VolumeSpec{"/volumeUSB1"}};
         setup.packageDir = "/volumeUSB1/upd@te";
         setup.arguments = {"-v", "/volume1"};
     },
     [](Appliance& appliance) { Plant(appliance, kElsewhere); }, Expect::kSucceeded, 0,
     [](Appliance& appliance, const RowRun& run) {
         StagedWhole(false, true)(appliance, run);
         EXPECT_FALSE(appliance.Exists("/volume1/KivoUpgradePackages"));
         Logs("mv packages to /volume1/KivoUpgradePackages fail.")(appliance, run);
         EXPECT_EQ(appliance.ReadFile("/volumeUSB1/upd@te/packages/big.spk").size(), 4u << 20);
     }},
};

std::vector<Row> AllRows() {
    std::vector<Row> rows;
    for (const auto* table : {&kDirectoryRows, &kPackageRows, &kStatusRows, &kStagingRows}) {
        rows.insert(rows.end(), table->begin(), table->end());
    }
    return rows;
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class HostileUpdate : public ::testing::TestWithParam<Row> {};

TEST_P(HostileUpdate, EndsInTimeRefusesWithTheFlashAsItWasOrLeavesEveryImageIntact) {
    if (!kivo::sim::HaveRealRoot()) GTEST_SKIP() << "needs real root: a loop device for the disk";
    const Row& row = GetParam();
    Arrangement setup;
    kivo::sim::Install(setup.options, kivo::sim::StandardRelease(Board::Normal, 1000));
    setup.options.disk = kivo::sim::StandardDisk();
    setup.package = kivo::sim::PackageOf(kivo::sim::StandardRelease(Board::Normal, 1001));
    if (row.prepare) row.prepare(setup);
    if (HasFatalFailure()) return;

    std::unique_ptr<kivo::sim::MemoryCgroup> cgroup;
    if (setup.memoryLimit != 0) {
        std::string why;
        cgroup = kivo::sim::MemoryCgroup::Create(setup.memoryLimit, why);
        if (!cgroup) GTEST_SKIP() << why;
        setup.options.memoryCgroup = cgroup->Path();
    }
    Appliance appliance(setup.options);
    kivo::sim::BuildPackage(appliance, setup.packageDir, setup.package);
    if (row.plant) row.plant(appliance);
    if (HasFatalFailure()) return;

    Judge judge(appliance, *setup.options.flash);
    std::vector<std::string> update = {setup.packageDir + "/updater"};
    update.insert(update.end(), setup.arguments.begin(), setup.arguments.end());
    if (cgroup) {
        update = {"/bin/sh", "-c", "echo 0 > /.sim/cgroup/cgroup.procs && exec " + update[0]};
    }
    RowRun run;
    if (row.run) {
        run = row.run(appliance, update);
    } else {
        kivo::sim::RunOptions options;
        options.timeout = kHangLimit;
        run.update = appliance.Run(update, options);
    }
    ASSERT_FALSE(run.update.timedOut)
        << "the update blocked: " << run.update.Describe() << Dump(appliance);
    if (row.expect == Expect::kRefused) {
        judge.Refused(row.error, run.update);
    } else {
        judge.Succeeded(setup.package, run.update);
    }
    if (cgroup) {
        EXPECT_EQ(cgroup->OomKills(), 0u) << "killed for want of memory";
    }
    if (row.check) row.check(appliance, run);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileUpdate, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
