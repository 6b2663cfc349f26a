// The simulated appliance: a fresh appliance root in a private mount, PID and network namespace,
// entered with chroot, in which tests and the demo run the real programs.
//
//   kivo::sim::ApplianceOptions options;             // volumes, flash, disks, network ...
//   kivo::sim::Appliance appliance(options);         // built in well under a second
//   appliance.WriteFile("/etc/kivoinfo.conf", ...);  // files are reached from the host side
//   auto result = appliance.Run({"/bin/sh", "-c", "echo hi"});
//   appliance.LogLines();                            // what reached /dev/log inside
//
// Everything lives in namespaces whose last process is the sandbox's init: when the Appliance
// is destroyed, or when the test process dies, the kernel removes the mounts, the FUSE flash,
// the processes and (through autoclear) the loop devices. Setup failures throw SimError.
//
// Without real root the sandbox runs in a user namespace and leaves out, with a stated reason
// (SkipReasons), what needs real root: the disks (loop devices), and where the host keeps
// /dev/fuse or /dev/net/tun to root alone, the flash and a tap eth0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/flash_view.h"
#include "sim/sim_error.h"

namespace kivo::sim {

struct VolumeSpec {
    std::string path;                       // "/volume1", "/volumeUSB1" ...
    std::uint64_t sizeBytes = 64ull << 20;  // tmpfs size
    mode_t mode = 0755;                     // mode of the volume's root directory
    bool readOnly = false;                  // mounted read-only after its files are written
    // 0: a tmpfs of sizeBytes. N: the ext4 file system of partition N of the disk (/dev/hdaN),
    // formatted when the disk is new and mounted with the disk's mount options; it has the
    // partition's size. Needs the disk (real root).
    int diskPartition = 0;
};

// Mount options of the ext4 file systems on the simulated disk.
//
// The appliance's own: ext4's defaults. The journal commits every 5 seconds on its own, and
// a file truncated or renamed over another has its data written out before that commit, so
// time and these heuristics save much that no program synced.
inline constexpr char kApplianceMountOptions[] = "";
// The power-cut tests': only what a program syncs is on the disk. noauto_da_alloc turns the
// rename and truncate heuristics off; a journal commit interval of an hour keeps the periodic
// commit out of every test, so what a cut leaves depends on the program's own syncs alone.
inline constexpr char kStrictMountOptions[] = "noauto_da_alloc,commit=3600";

// One MBR partition of a disk; sectors of 512 bytes.
struct PartitionSpec {
    int number = 1;  // 1 to 4
    std::uint64_t startSector = 2048;
    std::uint64_t sectors = 0;
    unsigned id = 0x83;
    // Formatted as ext4 and filled with these files (path inside the partition -> content)
    // when set; otherwise left blank.
    std::optional<std::map<std::string, std::string>> ext4Files;
};

// The disk /dev/hda: a sparse image with a real DOS partition table, served by the disk
// simulator (sim/disksim, a volatile write cache: only what a flush covered survives a power
// cut) as the backing file of a loop device, the partitions as /dev/hdaN. Needs real root.
struct DiskSpec {
    std::uint64_t sectors = 1662976;  // 812 MiB
    std::vector<PartitionSpec> partitions;
    // The appliance's persistent system folders (PersistentSystemFolders) live on the ext4 file
    // system of partition 1, under the same paths: the fixtures, the programs put there and
    // ApplianceOptions::files go onto it when the disk is new.
    bool systemOnDisk = false;
    // Options of every ext4 file system of the disk the appliance mounts.
    std::string mountOptions = kApplianceMountOptions;
    // A saved disk image (a host file, for example PowerCutImages after a power cut) that the
    // appliance starts from instead of a new disk: the partition table and file systems are
    // those of the image (the partitions above must describe them), nothing is formatted, and
    // neither the fixtures nor ApplianceOptions::files are written into what is on the disk.
    // The mounts replay the file systems' journals.
    std::string image;
};

// The appliance's usual disk: system partition 1 (ext4, 530082 sectors from sector 2048),
// partition 3 starting above sector 1333331, as on a disk whose system partition can grow
// (96 MiB, for a data volume), and partition 4 behind it (64 MiB, for a second volume).
DiskSpec StandardDisk(std::map<std::string, std::string> systemFiles = {});

// The folders of the appliance's system partition that keep what is written to them across a
// restart (with DiskSpec::systemOnDisk they are on the disk); /tmp and /var/run are not among
// them.
const std::vector<std::string>& PersistentSystemFolders();

enum class LinkKind {
    Veth,            // eth0 is a veth interface: reports 10000 Mb/s, full duplex
    Tap,             // eth0 is a tap interface: reports NetworkSpec::speedMbps
    NoLinkSettings,  // eth0 answers "not supported" to the link-settings request
    None,            // no eth0 at all (only lo)
};

struct NetworkSpec {
    LinkKind kind = LinkKind::Veth;
    int mtu = 1500;
    int speedMbps = 100;  // reported by a Tap interface
};

// The kernel the appliance presents. The appliance's kernel shows its hardware version entry,
// /proc/sys/kernel/kivo_hw_version (the sign by which the updater knows where it runs), and
// answers the flash driver's buffer call: reserve (1) and release (0) succeed, any other request
// or a call whose other arguments are not all 0 fails with EINVAL, and every call is recorded
// (MtdBufferCalls). A development kernel has neither: the updater then issues no buffer call.
struct KernelSpec {
    bool appliance = true;
    std::string hardwareVersion = "kivo-ppc-1";  // a junior board's ends with "-j"
};

struct ApplianceOptions {
    std::vector<VolumeSpec> volumes = {VolumeSpec{"/volume1"}};
    NetworkSpec network;
    // /initrd is absent on an appliance installed over the network.
    bool networkInstall = false;
    std::optional<FlashSpec> flash;
    std::optional<DiskSpec> disk;
    // /dev/md0: a blank loop device of this many bytes (needs real root).
    std::optional<std::uint64_t> raidDeviceBytes;
    // Files written before the appliance starts (after the fixtures and the volumes, before a
    // read-only volume is made read-only): sandbox path -> content.
    std::map<std::string, std::string> files;
    // Host programs installed with their libraries: sandbox path -> host path.
    std::map<std::string, std::string> programs;
    KernelSpec kernel;
    // A memory cgroup directory of the host (MemoryCgroup::Path(), sim/memory_cgroup.h), bound
    // in at /.sim/cgroup, so that a run joins it by itself, and everything it starts with it:
    // `echo 0 > /.sim/cgroup/cgroup.procs && exec <program>`. "": none.
    std::string memoryCgroup;
    // Run in a user namespace even as root (to exercise the unprivileged path).
    bool forceUserNamespace = false;
};

// One buffer call the appliance's kernel answered: the caller's pid inside, its arguments and
// the answer (0 or an errno).
struct MtdBufferCall {
    int pid = 0;
    std::vector<std::uint64_t> args;
    int error = 0;
};

struct RunOptions {
    std::string cwd = "/";
    // Extra environment entries "NAME=value"; PATH=/bin:/sbin:/usr/bin:/usr/sbin and HOME=/
    // are always set (an entry of the same name replaces them).
    std::vector<std::string> env;
    std::string input;  // standard input
    std::chrono::milliseconds timeout{30000};
};

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    bool timedOut = false;  // killed (with its process group) at the timeout
    std::string out;
    std::string err;
    // "status 3", "killed by signal 9 (timeout)" ... with the output, for failure messages.
    [[nodiscard]] std::string Describe() const;
};

struct LogLine {
    int priority = -1;  // syslog priority (severity), -1 when the line had no header
    std::string ident;  // program identity
    std::string text;   // the message
    std::string raw;    // the datagram as received
};

// One datagram received on /dev/log, parsed ("<pri>Mmm dd hh:mm:ss ident[pid]: message").
LogLine ParseLogLine(const std::string& datagram);

// A command started with Start(): Wait() collects its result.
class PendingRun {
  public:
    PendingRun() = default;
    [[nodiscard]] std::uint32_t id() const { return id_; }

  private:
    friend class Appliance;
    explicit PendingRun(std::uint32_t id) : id_(id) {}
    std::uint32_t id_ = 0;
};

class Appliance {
  public:
    explicit Appliance(const ApplianceOptions& options = {});
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;
    ~Appliance();

    // Runs a program (path inside the appliance) in its own session and waits for it.
    RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
    // The same through /bin/sh -c.
    RunResult Shell(const std::string& command, const RunOptions& options = {});
    // Starts a program and returns at once; Wait() collects the result, TryWait() polls.
    PendingRun Start(const std::vector<std::string>& argv, const RunOptions& options = {});
    RunResult Wait(const PendingRun& run);
    std::optional<RunResult> TryWait(const PendingRun& run);
    // Starts a background process with its standard streams on /dev/null; returns its pid as
    // seen inside the appliance. It lives until it ends or the appliance does.
    int Spawn(const std::vector<std::string>& argv, const RunOptions& options = {});

    // Files, by their paths inside the appliance (absolute symbolic links inside resolve within
    // the appliance).
    void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
    [[nodiscard]] std::string ReadFile(const std::string& path) const;
    [[nodiscard]] bool Exists(const std::string& path) const;
    void MakeDirectories(const std::string& path, mode_t mode = 0755);
    void Remove(const std::string& path);  // a file, or a directory with its contents
    // Copies a host file in; an ELF program brings the shared libraries it needs, and one built
    // for another machine also its emulator (in /.sim/bin).
    void InstallProgram(const std::string& hostPath, const std::string& path);
    // The command line that starts an installed program: the program, or for one built for
    // another machine, its emulator and the program.
    [[nodiscard]] std::vector<std::string> ProgramCommand(const std::string& path) const;
    // The path of an appliance file as the host reaches it (/proc/<pid>/root/...). Absolute
    // symbolic links inside the appliance do not resolve correctly through it.
    [[nodiscard]] std::string HostPath(const std::string& path) const;

    // Every line received on /dev/log so far, in arrival order.
    std::vector<LogLine> LogLines();
    // The texts of the lines that contain the fragment.
    std::vector<std::string> LogMatching(const std::string& fragment);

    // The buffer calls the appliance's kernel has answered so far, oldest first.
    std::vector<MtdBufferCall> MtdBufferCalls() const;

    // The flash simulator; throws when the appliance has no flash (none asked for, or left out:
    // see SkipReasons).
    FlashView& Flash();
    [[nodiscard]] bool HasFlash() const { return flash_ != nullptr; }

    // Features left out and why (empty as real root).
    [[nodiscard]] const std::vector<std::string>& SkipReasons() const { return skipReasons_; }
    // The appliance's init as the host sees it.
    [[nodiscard]] pid_t InitPid() const { return initPid_; }
    // The host's /proc folders of the appliance's processes (those of its pid namespace), of
    // every one or of those whose command name (comm) is `name`.
    [[nodiscard]] std::vector<std::string> HostProcesses(const std::string& name = "") const;
    [[nodiscard]] bool InUserNamespace() const { return userNamespace_; }
    // The loop devices behind the disks: number and backing file as the kernel shows them.
    [[nodiscard]] const std::vector<std::pair<int, std::string>>& Loops() const { return loops_; }

  private:
    struct Reply;
    std::uint32_t Send(std::uint32_t type, const std::vector<std::string>& fields);
    Reply Receive(std::uint32_t id);
    RunResult ToRunResult(const Reply& reply) const;
    void Shutdown();

    pid_t helperPid_ = -1;  // our child; its child is the init
    pid_t initPid_ = -1;
    int channel_ = -1;
    int root_ = -1;  // O_PATH descriptor of the appliance root
    bool userNamespace_ = false;
    std::uint32_t nextId_ = 1;
    std::string inbox_;                                      // bytes of a frame not complete yet
    std::map<std::uint32_t, std::unique_ptr<Reply>> early_;  // replies not yet asked for
    std::vector<LogLine> log_;
    std::vector<std::string> skipReasons_;
    std::vector<std::pair<int, std::string>> loops_;  // loop number, backing file identity
    std::unique_ptr<FlashView> flash_;
};

// True when this process can use what needs real root (loop devices, device nodes).
bool HaveRealRoot();

// Paths of the programs this build made.
std::string UpdaterProgram();
std::string MailupdaterProgram();  // "" until the program is built

}  // namespace kivo::sim
