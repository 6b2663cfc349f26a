/*
 * Builds a flash image and a partitioned disk image on the host, boots them on a PowerPC machine
 * in QEMU and reads back what the run left behind. The EmulatedBoard constructor lays the setup
 * out as directory trees and packs them into images in a work directory that the destructor
 * deletes. Boot passes the serial output line by line to ConsoleReader, which fills the BoardRun.
 * The images outlive a boot, so the next one starts from what the last one wrote, unless
 * RestoreImages puts back what KeepImages saved. The tree and table readers work on the same image
 * files between boots.
 */
#include "emulated-board/emulated_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board_build_paths.h"
#include "sim/host_util.h"
#include "sim/old_release.h"

namespace kivo::board {

namespace fs = std::filesystem;
using sim::SimError;
using sim::detail::CopyFile;
using sim::detail::MakeDirs;
using sim::detail::ReadHostFile;
using sim::detail::RunHost;
using sim::detail::WriteNewFile;

namespace {

constexpr unsigned kSectorBytes = 512;

// The appliance's disk: the system partition where the appliance's layout has it and /volume1
// on partition 3, which starts where the next boot may grow partition 1.
struct DiskPartition {
    // Counted from 1, as the slots of the partition table are. Start and length are in sectors of
    // 512 bytes.
    int number;
    std::uint64_t start;
    std::uint64_t sectors;
};
// Sector 2048 is byte 1048576. The partition ends before sector 532130, so the space up to sector
// 1335296 is free for it to grow into.
constexpr DiskPartition kSystemPartition{1, 2048, 530082};
constexpr DiskPartition kVolumePartition{3, 1335296, 262144};
// The disk ends with partition 3: 1335296 + 262144 = 1597440 sectors, which is 780 MiB.
constexpr std::uint64_t kDiskSectors = kVolumePartition.start + kVolumePartition.sectors;

// Where the board's software lies; the stand-ins and tools are this build's for the appliance.
struct Program {
    const char* from;  // below the appliance's build
    const char* to;
};
// LaySystemTree installs these on the appliance's root only, and after the fixtures, so they
// replace a fixture or applet link at the same path.
constexpr Program kStandIns[] = {
    {"sim/standins/get_key_value", "/bin/get_key_value"},
    {"sim/standins/sfdisk", "/sbin/sfdisk"},
    {"sim/standins/crond", "/usr/sbin/crond"},
};
// Every board's: the appliance's ps (which takes -I) as a program of its own in busybox's place,
// and the board's tools.
constexpr Program kBoardPrograms[] = {
    {"sim/standins/ps", "/bin/ps"},
    {"sim/tools/crashpoint", "/.board/bin/crashpoint"},
    {"sim/tools/simtool", "/.board/bin/simtool"},
};

// Every board's directories, and those the appliance adds, as the simulated appliance has them.
constexpr std::pair<const char*, mode_t> kSystemDirectories[] = {
    {"/bin", 0755},         {"/sbin", 0755}, {"/lib", 0755},     {"/usr/bin", 0755},
    {"/usr/sbin", 0755},    {"/etc", 0755},  {"/var/log", 0755}, {"/var/run", 0755},
    {"/var/lock", 0755},    {"/proc", 0755}, {"/sys", 0755},     {"/dev", 0755},
    {"/mnt", 0755},         {"/tmp", 01777}, {"/root", 0700},    {"/.board/bin", 0755},
    {"/.board/boot", 0755},
};
constexpr std::pair<const char*, mode_t> kApplianceDirectories[] = {
    {"/usr/kivo/bin", 0755}, {"/usr/kivo/etc", 0755}, {"/etc.defaults", 0755},
    {"/tmp/lock", 0755},     {"/volume1", 0755},
};

// Turns a host tool's nonzero exit status into a SimError that carries the tool's output. Tools
// for which another status is acceptable, such as e2fsck, are run without it.
std::string Check(const sim::detail::HostResult& result, const std::string& what) {
    if (result.status != 0) throw SimError(what + " failed: " + result.output);
    return result.output;
}

// Makes the file system inside the disk image and fills it from the tree in one go, so no mount
// and no root rights are needed. The offset is in bytes and the size in KiB: partition 1 gets
// offset 1048576 and 265041k. The explicit size keeps it from running on over what follows the
// partition.
void MakeFileSystem(const std::string& image, const DiskPartition& partition,
                    const std::string& tree) {
    Check(RunHost({"/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-E",
                   "offset=" + std::to_string(partition.start * kSectorBytes), "-d", tree, image,
                   std::to_string(partition.sectors * kSectorBytes / 1024) + "k"}),
          "mke2fs of partition " + std::to_string(partition.number));
}

// The disk's first sector: a DOS partition table with the system partition in slot 1, slot 2
// empty as on the appliance's disk, and /volume1 in slot 3 (type 0x83, addressed by sector
// number only). Written here and not by sfdisk, which syncs every file system of the host when
// it is done and so waits for whatever else the host is writing.
std::string PartitionTableSector() {
    std::string sector(kSectorBytes, '\0');
    const auto putLittleEndian = [&](std::size_t at, std::uint64_t value) {
        // Writes four bytes, lowest first: 2048 (0x800) becomes 00 08 00 00.
        for (int i = 0; i < 4; ++i) sector[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (const DiskPartition& partition : {kSystemPartition, kVolumePartition}) {
        // The four entries of 16 bytes start at byte 446, so partition 1 is described at 446 and
        // partition 3 at 478. Slot 2, at 462, keeps its zero bytes and so counts as empty.
        const std::size_t entry = 446 + static_cast<std::size_t>(partition.number - 1) * 16;
        sector[entry + 4] = static_cast<char>(0x83);
        putLittleEndian(entry + 8, partition.start);
        putLittleEndian(entry + 12, partition.sectors);
    }
    // Without the signature 55 AA in the last two bytes, the sector is not recognised as a
    // partition table.
    sector[510] = static_cast<char>(0x55);
    sector[511] = static_cast<char>(0xAA);
    return sector;
}

// The order matters: opening the image truncates it, so the table has to be written before the
// file systems, which then go in at their offsets and leave the first sector alone.
void WriteDisk(const std::string& image, const std::string& systemTree,
               const std::string& volumeTree) {
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out << PartitionTableSector();
        if (!out) throw SimError("cannot create " + image);
    }
    // Extends the 512 bytes written so far to the full disk. The added part reads as zeros and, on
    // a host file system with sparse files, takes no space until it is written.
    fs::resize_file(image, kDiskSectors * kSectorBytes);
    MakeFileSystem(image, kSystemPartition, systemTree);
    MakeFileSystem(image, kVolumePartition, volumeTree);
}

// Whatever is at the path is removed first, so a later write wins over an earlier one and an
// applet's link is replaced by a file of its own. The path is absolute on the board and is simply
// appended to the root.
void WriteFile(const std::string& root, const std::string& path, std::string_view content,
               mode_t mode) {
    const std::string host = root + path;
    MakeDirs(fs::path(host).parent_path().string(), 0755);
    std::error_code ignored;
    fs::remove(host, ignored);
    WriteNewFile(host, content, mode);
}

// The target is stored as given and has its meaning on the board: /bin/busybox there is the
// board's busybox, while the host would resolve the same link to its own.
void Link(const std::string& root, const std::string& path, const std::string& target) {
    const std::string host = root + path;
    MakeDirs(fs::path(host).parent_path().string(), 0755);
    std::error_code ignored;
    fs::remove(host, ignored);
    fs::create_symlink(target, host);
}

// A program copied in over whatever is at its path (an applet's link, which a copy would
// otherwise follow onto busybox).
void InstallProgram(const std::string& from, const std::string& root, const std::string& path) {
    const std::string host = root + path;
    MakeDirs(fs::path(host).parent_path().string(), 0755);
    std::error_code ignored;
    fs::remove(host, ignored);
    CopyFile(from, host, 0755);
}

// The root on the system partition: busybox and its applets, the cross C library, the files of
// the setup and the board's init and tools; on the appliance's root also its directories,
// fixtures and stand-ins.
void LaySystemTree(const std::string& root, const BoardSetup& setup) {
    for (const auto& [path, mode] : kSystemDirectories) MakeDirs(root + path, mode);
    if (setup.applianceRoot) {
        for (const auto& [path, mode] : kApplianceDirectories) MakeDirs(root + path, mode);
        if (!setup.options.networkInstall) MakeDirs(root + "/initrd", 0755);
    }
    // Set outright because a mode given to mkdir is cut by the umask: with 022, 01777 would become
    // 01755 and only root could create files there.
    fs::permissions(root + "/tmp", static_cast<fs::perms>(01777));

    const std::string images = KIVO_BOARD_IMAGES_DIR;
    CopyFile(images + "/busybox", root + "/bin/busybox", 0755);
    std::istringstream applets(ReadHostFile(images + "/applets"));
    for (std::string applet; std::getline(applets, applet);) {
        // The list names paths without the leading slash. Busybox's own entry must be skipped, or
        // the link would replace the binary just copied and point to itself.
        if (applet.empty() || applet.ends_with("/busybox")) continue;
        Link(root, "/" + applet, "/bin/busybox");
    }
    Link(root, "/etc/mtab", "../proc/self/mounts");
    // Who root is (the appliance's fixtures have their own).
    WriteFile(root, "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    WriteFile(root, "/etc/group", "root:x:0:\n", 0644);

    // The cross toolchain's C library and C++ runtime, where installed programs look for them
    // (/lib) and where the build's own programs name their loader.
    for (const auto& entry : fs::directory_iterator(KIVO_BOARD_TARGET_LIBRARIES)) {
        const std::string name = entry.path().filename().string();
        // Takes shared objects with or without a version, such as libc.so.6, and leaves out static
        // archives and start files, which only the linker needs.
        if (name.find(".so") == std::string::npos) continue;
        CopyFile(entry.path().string(), root + "/lib/" + name, 0755);
    }
    // The build's programs carry the host's path of this directory as their loader's place, so on
    // the board that path becomes a link to /lib.
    Link(root, KIVO_BOARD_TARGET_LIBRARIES, "/lib");

    if (setup.applianceRoot) sim::detail::CopyTree(KIVO_BOARD_FIXTURES_DIR, root);
    for (const auto& [path, content] : setup.options.files) WriteFile(root, path, content, 0644);
    for (const Program& program : kStandIns) {
        if (setup.applianceRoot) InstallProgram(ApplianceProgram(program.from), root, program.to);
    }
    for (const Program& program : kBoardPrograms) {
        InstallProgram(ApplianceProgram(program.from), root, program.to);
    }
    // A development board's tracer (the appliance has none).
    if (!setup.applianceRoot) InstallProgram(images + "/strace", root, "/usr/bin/strace");
    for (const auto& [to, from] : setup.programs) InstallProgram(from, root, to);
    for (const auto& [to, from] : setup.hostTrees) {
        MakeDirs(fs::path(root + to).parent_path().string(), 0755);
        sim::detail::CopyTree(from, root + to);
    }

    const std::string guest = KIVO_BOARD_GUEST_DIR;
    CopyFile(guest + "/board-init", root + "/.board/init", 0755);
    CopyFile(guest + "/partition-dump", root + "/.board/bin/partition-dump", 0755);
}

void LayVolumeTree(const std::string& root, const BoardSetup& setup) {
    // Created even when the setup puts nothing on the volume, because mke2fs needs an existing
    // directory to fill the partition from.
    MakeDirs(root, 0755);
    for (const auto& [path, file] : setup.volumeFiles) {
        WriteFile(root, path, file.content, static_cast<mode_t>(file.mode));
    }
    // Programs come after the files, so a program replaces a volume file at the same path.
    for (const auto& [to, from] : setup.volumePrograms) InstallProgram(from, root, to);
}

// Maps each file's path below top to its content, and each symbolic link's to "-> " and its
// target. Directories have no entry of their own, so an empty one does not show in a comparison of
// two trees.
std::map<std::string, std::string> TreeOf(const std::string& top) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        // Top must have no trailing slash, so that the rest keeps its leading one: with top
        // "/x/dump1", "/x/dump1/etc/group" becomes "/etc/group".
        const std::string path = it->path().string().substr(top.size());
        // mke2fs creates this directory itself, so it says nothing about what the board wrote.
        if (path == "/lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        // Asked before is_regular_file, which follows links and would look up a board path on the
        // host.
        if (it->is_symlink()) {
            files[path] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[path] = ReadHostFile(it->path().string());
        }
    }
    return files;
}

// The part of the command line that is the same for every boot of a board, kept by the
// constructor. Boot appends the clock, which differs each time.
std::string KernelCommandLine(const BoardSetup& setup) {
    std::string line = "console=ttyS0";
    if (setup.options.kernel.appliance) {
        line += " kivo.extensions=1 kivo.hw_version=" + setup.options.kernel.hardwareVersion;
    }
    if (!setup.failWrites.empty()) line += " kivo.fail_writes=" + setup.failWrites;
    return line;
}

// The console of one boot, taken apart line by line.
class ConsoleReader {
  public:
    // Run and callback are held by reference, so both must outlive the reader. In Boot they do.
    ConsoleReader(BoardRun& run,
                  const std::function<void(const std::string&, const BoardStep&)>& stepEnded)
        : run_(run), stepEnded_(stepEnded) {}

    // Markers count only at the start of a line: "@@step NAME begin" opens a step and "@@step NAME
    // status N" closes it. Lines between the two are the step's output, while the console keeps
    // everything, markers included.
    void Line(const std::string& line) {
        run_.console += line + "\n";
        if (line.rfind("@@progress ", 0) == 0) {
            const std::string record = line.substr(11);
            // Only a repeat directly after its equal is dropped: A, A, B, A is kept as A, B, A.
            if (!record.empty() && (run_.progress.empty() || run_.progress.back() != record)) {
                run_.progress.push_back(record);
            }
            return;
        }
        if (line == "@@board done") {
            // Notes the end of the scenario but does not stop the reading. Boot goes on until the
            // emulator closes its output.
            run_.finished = true;
            return;
        }
        if (line.rfind("@@step ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, verb;
            int status = -1;
            words >> name >> verb >> status;
            const auto now = std::chrono::steady_clock::now();
            if (verb == "begin") {
                step_ = name;
                // A step that begins again under the same name starts from an empty record, so the
                // last run of a name is the one kept.
                run_.steps[name] = {};
                stepStarted_ = now;
            } else if (verb == "status" && name == step_) {
                run_.steps[name].status = status;
                run_.steps[name].took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - stepStarted_);
                step_.clear();
                // Called once status, duration and output are complete, from within Boot's read
                // loop, so the console is not read while the callback runs.
                if (stepEnded_) stepEnded_(name, run_.steps[name]);
            }
            return;
        }
        if (!step_.empty()) run_.steps[step_].output += line + "\n";
    }

  private:
    BoardRun& run_;
    const std::function<void(const std::string&, const BoardStep&)>& stepEnded_;
    std::string step_;
    std::chrono::steady_clock::time_point stepStarted_;
};

}  // namespace

// A name that never began gives a default BoardStep and no error, so callers have to tell a
// missing step by its values.
BoardStep BoardRun::Step(const std::string& name) const {
    const auto found = steps.find(name);
    return found == steps.end() ? BoardStep{} : found->second;
}

EmulatedBoard::EmulatedBoard(const BoardSetup& setup)
    : kernelCommandLine_(KernelCommandLine(setup)) {
    // Checked before the work directory exists, so this failure leaves nothing to clean up.
    if (!setup.options.flash) throw SimError("the board needs a flash (options.flash)");
    flash_ = *setup.options.flash;
    std::string pattern = (fs::temp_directory_path() / "kivo-board-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why the pattern is a writable string and is
    // kept as the directory's name.
    if (mkdtemp(pattern.data()) == nullptr) sim::detail::ThrowErrno("mkdtemp");
    work_ = pattern;
    try {
        const auto image = sim::BuildFlashImage(flash_);
        WriteNewFile(work_ + "/flash.img",
                     {reinterpret_cast<const char*>(image.data()), image.size()}, 0644);
        LaySystemTree(work_ + "/system", setup);
        LayVolumeTree(work_ + "/volume", setup);
        WriteDisk(work_ + "/disk.img", work_ + "/system", work_ + "/volume");
        // The trees are inside the disk image by now and would only take up space.
        fs::remove_all(work_ + "/system");
        fs::remove_all(work_ + "/volume");
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the work directory must be
        // removed here.
        fs::remove_all(work_);
        throw;
    }
}

EmulatedBoard::~EmulatedBoard() {
    // The form with an error code is used because an exception must not leave a destructor.
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

BoardRun EmulatedBoard::Boot(
    const std::string& scenario, std::chrono::seconds timeout,
    const std::function<void(const std::string&)>& observer,
    const std::function<void(const std::string&, const BoardStep&)>& stepEnded) {
    // The scenario rides in the initramfs: an archive of one file before the board's own,
    // compressed one (the kernel unpacks one archive after the other; an uncompressed archive
    // after a compressed one is not found).
    const std::string disk = work_ + "/disk.img";
    const std::string images = KIVO_BOARD_IMAGES_DIR;
    MakeDirs(work_ + "/scenario", 0755);
    std::error_code ignored;
    fs::remove(work_ + "/scenario/scenario", ignored);
    WriteNewFile(work_ + "/scenario/scenario", scenario, 0644);
    // cpio takes the names to pack from its input, and -D makes them relative to that directory,
    // so the file lies at the top of the initramfs as "scenario".
    const std::string archive =
        Check(RunHost({"/usr/bin/cpio", "-o", "-H", "newc", "--quiet", "-D", work_ + "/scenario"},
                      "scenario\n"),
              "cpio");
    fs::remove(work_ + "/initramfs", ignored);
    WriteNewFile(work_ + "/initramfs", archive + ReadHostFile(images + "/initramfs.cpio.gz"), 0644);

    // The serial port is the emulator's standard output, which the loop below reads. Both drives
    // are raw files written in place, which is how a boot's changes last. With -no-reboot a
    // restart by the guest ends the emulator, and with it the loop.
    const std::vector<std::string> argv = {
        "qemu-system-ppc",
        "-M",
        "ppce500",
        "-cpu",
        "e500mc",
        "-m",
        "256",
        "-nic",
        "none",
        "-display",
        "none",
        "-monitor",
        "none",
        "-serial",
        "stdio",
        "-no-reboot",
        "-kernel",
        images + "/vmlinux",
        "-initrd",
        work_ + "/initramfs",
        "-append",
        kernelCommandLine_ + " board_clock=" + std::to_string(std::time(nullptr)),
        "-drive",
        "if=pflash,format=raw,file=" + work_ + "/flash.img",
        "-drive",
        "if=none,id=disk,format=raw,file=" + disk,
        "-device",
        "virtio-blk-pci,drive=disk"};
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs. The copies that dup2 makes lack
    // the flag, so the emulator still has its output after the exec.
    if (pipe2(out, O_CLOEXEC) != 0) sim::detail::ThrowErrno("pipe");
    const pid_t qemu = fork();
    if (qemu < 0) sim::detail::ThrowErrno("fork");
    if (qemu == 0) {
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // The emulator's own error messages thus end up in the console text of the run.
        dup2(out[1], STDERR_FILENO);
        // The emulator goes with the test that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice. The parent sees an early
        // end of output and an unfinished run.
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of output.
    close(out[1]);

    BoardRun run;
    ConsoleReader reader(run, stepEnded);
    const auto started = std::chrono::steady_clock::now();
    // One limit for the whole boot, however often the console speaks.
    const auto deadline = started + timeout;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd wait{out[0], POLLIN, 0};
        // A timeout or an interrupting signal leads back to the top, where the time left decides.
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        // The normal way out: the emulator has ended and the last writing end of the pipe is
        // closed.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read can end anywhere in a line: "@@st" waits in pending until the rest and its
        // newline arrive, and one read may also bring several lines.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // The serial console ends lines with a carriage return too. Left in place, it would
            // keep "@@board done" from matching.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            reader.Line(line);
            if (observer) observer(line);
        }
    }
    // Output that stops in the middle of a line, as when the board loses power, still counts.
    if (!pending.empty()) reader.Line(pending);
    close(out[0]);
    // Must come before waitpid, which would otherwise wait for an emulator that is still running.
    if (run.timedOut) kill(qemu, SIGKILL);
    int status = 0;
    waitpid(qemu, &status, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return run;
}

// Saves both images inside the work directory, so they vanish with the board. Call it between
// boots, when no emulator is writing to them.
void EmulatedBoard::KeepImages() {
    for (const char* image : {"disk.img", "flash.img"}) {
        sim::detail::CopySparseFile(work_ + "/" + image, work_ + "/kept-" + image, 0644);
    }
    kept_ = true;
}

// Copies the saved images back and leaves them in place, so many boots can start from the same
// state, for instance one for each point at which the power is cut.
void EmulatedBoard::RestoreImages() {
    if (!kept_) throw SimError("no images were kept to restore");
    for (const char* image : {"disk.img", "flash.img"}) {
        sim::detail::CopySparseFile(work_ + "/kept-" + image, work_ + "/" + image, 0644);
    }
}

std::vector<std::uint8_t> EmulatedBoard::FlashImage() const {
    const std::string bytes = ReadHostFile(work_ + "/flash.img");
    return {bytes.begin(), bytes.end()};
}

std::vector<sim::FisEntry> EmulatedBoard::FisTable() const {
    const auto image = FlashImage();
    const auto offset = sim::FindFisDirectory(image, flash_.chipBase, flash_.eraseBlock);
    if (!offset) throw SimError("the flash has no FIS directory");
    return sim::DecodeFisDirectory(
        std::span<const std::uint8_t>(image).subspan(*offset, flash_.eraseBlock));
}

std::map<std::string, std::string> EmulatedBoard::PartitionTree(int partition) const {
    // 1 is the system partition; other numbers mean /volume1.
    const DiskPartition& where = partition == 1 ? kSystemPartition : kVolumePartition;
    // A copy of the partition made as the board's next mount finds it: what its kernel committed
    // to the journal replayed and the orphan list processed (a file unlinked while open gone, a
    // truncation the cut interrupted finished), which a check in preen mode does before it skips
    // a file system marked clean. The disk itself stays as the board left it.
    const std::string copy = work_ + "/partition.img";
    // With skip and count in bytes, dd can use large blocks although the partition is not a whole
    // number of them: 530082 sectors are about 258.8 MiB.
    Check(RunHost({"/bin/dd", "if=" + work_ + "/disk.img", "of=" + copy, "bs=1M", "conv=sparse",
                   "iflag=skip_bytes,count_bytes",
                   "skip=" + std::to_string(where.start * kSectorBytes),
                   "count=" + std::to_string(where.sectors * kSectorBytes), "status=none"}),
          "dd of partition " + std::to_string(partition));
    const auto replay = RunHost({"/sbin/e2fsck", "-p", copy});
    // Status 1 means e2fsck corrected something, which a replay after a power cut may well need.
    // Higher values mean errors left uncorrected or a failed check.
    if (replay.status != 0 && replay.status != 1) {
        throw SimError("e2fsck of partition " + std::to_string(partition) + ": " + replay.output);
    }
    const std::string top = work_ + "/dump" + std::to_string(partition);
    fs::remove_all(top);
    MakeDirs(top, 0755);
    Check(RunHost({"/sbin/debugfs", "-R", "rdump / " + top, copy}), "debugfs rdump");
    auto tree = TreeOf(top);
    fs::remove_all(top);
    fs::remove(copy);
    return tree;
}

std::map<std::string, std::string> EmulatedBoard::SystemTree() const {
    return PartitionTree(1);
}

std::map<std::string, std::string> EmulatedBoard::VolumeTree() const {
    return PartitionTree(3);
}

// A board with the given release installed and the update package unpacked on its volume. The
// updater comes from the appliance's install tree and, being a volume program, replaces a package
// file of that name.
BoardSetup UpdateSetup(const sim::Release& installed, const sim::PackageSpec& package) {
    BoardSetup setup;
    sim::Install(setup.options, installed);
    for (const auto& [path, file] : sim::PackageFiles(package)) {
        setup.volumeFiles["/upd@te/" + path] = {file.content, file.mode};
    }
    setup.volumePrograms["/upd@te/updater"] = InstalledApplianceProgram("/usr/kivo/bin/updater");
    return setup;
}

// Steps run in order. The first gives CpuOf its input, and the last runs the updater where
// UpdateSetup puts it.
const char kUpdateScenario[] =
    "board_step cpu cat /proc/cpuinfo\n"
    "board_step crond /usr/sbin/crond\n"
    "board_watch update /volume1/upd@te/updater\n";

// Takes the first line that starts with "cpu" and has a colon: "cpu : e500mc" gives "e500mc".
// Without such a line the result is empty.
std::string CpuOf(const std::string& cpuinfo) {
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (line.starts_with("cpu") && colon != std::string::npos) {
            return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "";
}

// Gives the number, call and path after the note, here "812 fsync /volume1/upd@te/b@ckup", or
// nothing if the power was not cut. The note is searched for anywhere in a line because the kernel
// puts a time before it, and in the whole console rather than in a step's output.
std::optional<std::string> PowerOffCall(const BoardRun& run) {
    // [    2.345678] crashpoint: power off at 812 fsync /volume1/upd@te/b@ckup
    constexpr std::string_view kNote = "crashpoint: power off at ";
    std::istringstream lines(run.console);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(kNote);
        if (at != std::string::npos) return line.substr(at + kNote.size());
    }
    return std::nullopt;
}

std::string FisText(const std::vector<sim::FisEntry>& fis) {
    std::string text;
    for (const auto& e : fis) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-16s base 0x%08X size 0x%08X data 0x%08X\n",
                      e.name.c_str(), e.flashBase, e.size, e.dataLength);
        text += line;
    }
    return text;
}

// The files of the system partition that a migration is about, for comparison between runs. Lock
// files and the log daemon's pid file are left out because they belong to a running system.
std::map<std::string, std::string> MigrationTree(const EmulatedBoard& board) {
    std::map<std::string, std::string> files;
    for (auto& [path, content] : board.SystemTree()) {
        // The board's system log daemon keeps its pid file in /var/run.
        if (path.starts_with("/tmp/lock/") || !sim::IsMigrationFile(path) ||
            path == "/var/run/syslogd.pid") {
            continue;
        }
        for (const std::string& root : sim::MigrationRoots()) {
            // The added slash keeps a root from matching a longer name: /etc takes in /etc/group
            // but not /etc.defaults/group.
            if (path.starts_with(root + "/")) {
                files[path] = std::move(content);
                // The content has been moved out, so a second matching root would store whatever
                // the move left.
                break;
            }
        }
    }
    return files;
}

// Reads name and size from the text of /proc/mtd. The example line gives zImage with 0x200000
// bytes. The heading starts with "dev" and is skipped, and the other fields of an entry are not
// filled in.
std::vector<sim::FisEntry> ParseProcMtd(const std::string& text) {
    // mtd1: 00200000 00010000 "zImage"
    std::vector<sim::FisEntry> devices;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("mtd", 0) != 0) continue;
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        // With a single quote mark both searches find the same place, so such a line is skipped as
        // well.
        if (open == std::string::npos || close <= open) continue;
        sim::FisEntry device;
        device.name = line.substr(open + 1, close - open - 1);
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::string size;
        fields >> size;
        device.size = static_cast<std::uint32_t>(std::stoul(size, nullptr, 16));
        devices.push_back(device);
    }
    return devices;
}

std::string ApplianceProgram(const std::string& relativePath) {
    return std::string(KIVO_BOARD_APPLIANCE_BUILD) + "/" + relativePath;
}

// The path is absolute on the appliance and brings its own slash, unlike the relative one
// ApplianceProgram takes.
std::string InstalledApplianceProgram(const std::string& path) {
    return std::string(KIVO_BOARD_APPLIANCE_INSTALL) + path;
}

// One line of evidence of what a program was built for. For a 32-bit PowerPC program the part
// after the name reads "ELF32; 2's complement, big endian; PowerPC".
std::string ElfLine(const std::string& program) {
    const auto header = RunHost({"/usr/bin/readelf", "-h", program});
    std::string facts;
    std::istringstream lines(header.output);
    for (std::string line; std::getline(lines, line);) {
        for (const char* field : {"Class:", "Data:", "Machine:"}) {
            const auto at = line.find(field);
            if (at == std::string::npos) continue;
            std::string value = line.substr(at + std::string(field).size());
            value.erase(0, value.find_first_not_of(' '));
            facts += (facts.empty() ? "" : "; ") + value;
        }
    }
    return program + ": " + facts;
}

}  // namespace kivo::board
