// The init of a simulated appliance.
//
// Setup (host tools still reachable): a tmpfs at the anchor becomes the appliance root; the plan's
// directories, fixtures, programs and links go into it; /proc, /dev, the volumes, eth0, the log
// socket, the disks and the flash are added; then the init chroots into it and writes the
// option files. From then on it serves the channel: every Run is a child in its own session
// whose output is collected while the log socket keeps being drained (a program that logs a lot
// must never block on a full socket), every Spawn a child left running. Nothing is cleaned up on
// exit: the init is pid 1, so its exit ends every process of the appliance, and with them the
// namespaces, the mounts, the FUSE flash and (autoclear) the loop devices.
#include "sim/sandbox_init.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/ethtool.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "disksim/disk_cache.h"
#include "sim/channel.h"
#include "sim/host_util.h"
#include "sim/kernel_calls.h"

namespace kivo::sim::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the host-side location of an appliance path, for use before the chroot. The two strings
// are simply joined, so the path should start with a slash.
std::string HostOf(const std::string& path) {
    return std::string(kRootAnchor) + path;
}

// A null type is accepted, as bind mounts and remounts need none, and empty data is handed to the
// kernel as a null pointer. Failure throws, which makes RunInit give up the setup.
void Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& data) {
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
        0) {
        ThrowErrno("cannot mount " + std::string(type != nullptr ? type : "") + " on " + target);
    }
}

// Best effort: when the file cannot be opened or the kernel refuses the value, the old setting
// stays and no error is raised.
void WriteSysctl(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
}

// --- the root tree ------------------------------------------------------------------------

void BuildTree(const SetupPlan& plan) {
    Mount("kivo-root", kRootAnchor, "tmpfs", MS_NOSUID, "mode=0755");
    for (const auto& [path, mode] : plan.directories) MakeDirs(HostOf(path), mode);
    if (!plan.fixtures.empty()) CopyTree(plan.fixtures, kRootAnchor);
    for (const auto& copy : plan.copies) {
        MakeDirs(HostOf(copy.to.substr(0, copy.to.rfind('/'))), 0755);
        CopyFile(copy.from, HostOf(copy.to), copy.mode);
    }
    for (const auto& [path, target] : plan.symlinks) {
        if (symlink(target.c_str(), HostOf(path).c_str()) != 0 && errno != EEXIST) {
            ThrowErrno("cannot link " + path);
        }
    }
    Mount("proc", HostOf("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    if (!plan.options.memoryCgroup.empty()) {
        MakeDirs(HostOf("/.sim/cgroup"), 0755);
        Mount(plan.options.memoryCgroup, HostOf("/.sim/cgroup"), nullptr, MS_BIND, "");
    }
}

// The appliance's kernel shows its hardware version entry among the kernel's settings. Procfs
// takes no new names, so /proc/sys/kernel becomes a small read-only tmpfs holding that entry and
// a link for every entry of the real directory, which stays reachable under /.sim/sysctl-kernel.
void PresentApplianceKernel(const KernelSpec& kernel) {
    const std::string real = HostOf("/.sim/sysctl-kernel");
    const std::string shown = HostOf("/proc/sys/kernel");
    MakeDirs(real, 0555);
    // The bind must come before the tmpfs. Once the tmpfs covers /proc/sys/kernel, this second
    // mount is the way to the real entries.
    Mount(shown, real, nullptr, MS_BIND | MS_REC, "");
    Mount("kivo-kernel", shown, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
    for (const auto& entry : std::filesystem::directory_iterator(real)) {
        const std::string name = entry.path().filename();
        // The target is written as an appliance path, so it resolves after the chroot. Seen from
        // the host it may lead nowhere, which symlink does not check.
        if (symlink(("/.sim/sysctl-kernel/" + name).c_str(), (shown + "/" + name).c_str()) != 0) {
            ThrowErrno("cannot link /proc/sys/kernel/" + name);
        }
    }
    WriteNewFile(shown + "/kivo_hw_version", kernel.hardwareVersion + "\n", 0444);
    // The remount comes last because the links and the version entry had to be written first. It
    // repeats the other flags, since a remount sets the whole set anew and would drop those left
    // out.
    Mount("", shown, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
}

// mknod applies the umask, so chmod sets the permissions again: 0666 under a umask of 022 would
// otherwise end as 0644. The mask 07777 strips the file type that mode also carries.
void MakeNode(const std::string& path, mode_t mode, dev_t device) {
    if (mknod(HostOf(path).c_str(), mode, device) != 0) ThrowErrno("cannot create " + path);
    chmod(HostOf(path).c_str(), mode & 07777);
}

void BuildDev(const SetupPlan& plan) {
    Mount("kivo-dev", HostOf("/dev"), "tmpfs", MS_NOSUID, "mode=0755");
    struct Node {
        const char* name;
        unsigned major;
        unsigned minor;
    };
    constexpr Node kNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                               {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto& node : kNodes) {
        const std::string path = std::string("/dev/") + node.name;
        if (!plan.userNamespace) {
            MakeNode(path, S_IFCHR | 0666, makedev(node.major, node.minor));
        } else {
            // Device nodes need real root; the host's own nodes are bound in instead.
            WriteNewFile(HostOf(path), "", 0666);
            // Before the chroot the bare path names the host's node and HostOf names the
            // appliance's. A bind mount needs an existing target, hence the empty file.
            Mount(path, HostOf(path), nullptr, MS_BIND, "");
        }
    }
    MakeDirs(HostOf("/dev/shm"), 01777);
    // These links go through /proc/self, so each process that opens one reaches its own
    // descriptors.
    for (const auto& [name, target] :
         std::vector<std::pair<std::string, std::string>>{{"fd", "/proc/self/fd"},
                                                          {"stdin", "/proc/self/fd/0"},
                                                          {"stdout", "/proc/self/fd/1"},
                                                          {"stderr", "/proc/self/fd/2"}}) {
        if (symlink(target.c_str(), HostOf("/dev/" + name).c_str()) != 0) {
            ThrowErrno("cannot link /dev/" + name);
        }
    }
}

// Whether a volume is a file system of the disk (without real root there is no disk: it is a
// tmpfs like the others).
bool OnDisk(const SetupPlan& plan, const VolumeSpec& volume) {
    return volume.diskPartition != 0 && !plan.userNamespace;
}

void MountVolumes(const SetupPlan& plan) {
    for (const auto& volume : plan.options.volumes) {
        MakeDirs(HostOf(volume.path), 0755);
        if (OnDisk(plan, volume)) continue;  // mounted with the disk's file systems
        char data[96];
        std::snprintf(data, sizeof data, "size=%llu,mode=%o",
                      static_cast<unsigned long long>(volume.sizeBytes),
                      static_cast<unsigned>(volume.mode));
        Mount("kivo-volume", HostOf(volume.path), "tmpfs", MS_NOSUID | MS_NODEV, data);
    }
}

// --- network ------------------------------------------------------------------------------

// A tap interface keeps whatever link settings it is given and reports them.
void SetLinkSpeed(const char* name, int speed) {
    // The socket carries no traffic; it is just a handle for the interface ioctls.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno("socket");
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    ethtool_cmd settings{};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    // Reads the current settings, changes the speed alone and writes them back, so the other
    // fields keep what the driver reported. The && runs the second part just when the read
    // succeeded, and both outcomes reach the one close below.
    const bool ok = ioctl(fd, SIOCETHTOOL, &request) == 0 &&
                    (ethtool_cmd_speed_set(&settings, static_cast<std::uint32_t>(speed)),
                     settings.cmd = ETHTOOL_SSET, ioctl(fd, SIOCETHTOOL, &request) == 0);
    close(fd);
    if (!ok) ThrowErrno(std::string("cannot set the link speed of ") + name);
}

// Sets up lo and eth0; returns why the asked-for kind was left out ("" when it was not).
std::string SetUpNetwork(const SetupPlan& plan) {
    if (plan.ipProgram.empty()) throw SimError("no ip program (iproute2) on the host");
    // ip takes its commands from standard input here. Without -force it stops at the first failing
    // line and exits with a nonzero status, and the lines before that one have already taken
    // effect.
    const auto run = [&](const std::string& batch) {
        return RunHost({plan.ipProgram, "-batch", "-"}, batch);
    };
    const std::string mtu = std::to_string(plan.options.network.mtu);
    const std::string veth = "link add eth0 mtu " + mtu +
                             " type veth peer name eth0-peer\n"
                             "link set eth0-peer up\nlink set eth0 up\n";
    std::string batch = "link set lo up\n";
    std::string skipped;
    LinkKind kind = plan.options.network.kind;
    // Changing kind also skips SetLinkSpeed at the end, so with the veth in place of the tap the
    // requested speedMbps has no effect, while the mtu still applies.
    if (kind == LinkKind::Tap && access("/dev/net/tun", R_OK | W_OK) != 0) {
        skipped = "eth0 is a veth, not a tap: /dev/net/tun is not accessible without real root";
        kind = LinkKind::Veth;
    }
    switch (kind) {
        case LinkKind::Veth:
            batch += veth;
            break;
        case LinkKind::Tap:
            batch += "tuntap add dev eth0 mode tap\nlink set eth0 mtu " + mtu + " up\n";
            break;
        case LinkKind::NoLinkSettings: {
            // A dummy interface where the kernel has one, else ifb; neither has link settings.
            const auto dummy = run("link add eth0 mtu " + mtu + " type dummy\n");
            // The dummy is tried in a run of its own because it may fail on some kernels, and
            // inside the main batch that failure would stop all later lines. If it succeeded, eth0
            // exists and just has to be brought up.
            if (dummy.status != 0) batch += "link add eth0 mtu " + mtu + " type ifb\n";
            batch += "link set eth0 up\n";
            break;
        }
        case LinkKind::None:
            break;
    }
    const auto result = run(batch);
    if (result.status != 0) throw SimError("cannot set up eth0: " + result.output);
    if (kind == LinkKind::Tap) SetLinkSpeed("eth0", plan.options.network.speedMbps);
    return skipped;
}

// --- system log ---------------------------------------------------------------------------

int BindLogSocket() {
    // The queue limit of datagram sockets belongs to the network namespace: raise it before the
    // socket exists, so bursts of log lines wait in the queue rather than in the sender.
    WriteSysctl(HostOf("/proc/sys/net/unix/max_dgram_qlen"), "100000");
    // DrainLog receives until recv reports an error, so the socket has to be nonblocking:
    // otherwise the init would hang there as soon as the queue is empty.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ThrowErrno("cannot create the log socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = HostOf("/dev/log");
    // sun_path has room for 108 bytes on Linux, and snprintf cuts what does not fit, so the anchor
    // plus /dev/log must stay shorter than that.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ThrowErrno("cannot bind /dev/log");
    }
    // bind creates the socket file under the umask. Sending to it needs write permission, so 0666
    // opens it to programs of any user.
    chmod(path.c_str(), 0666);
    const int size = 8 << 20;
    // The kernel caps the size at net.core.rmem_max without an error, so 8 << 20, or 8388608
    // bytes, is a request rather than a guarantee.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// --- flash --------------------------------------------------------------------------------

// Mounts a FUSE file system at an appliance path and starts its daemon (the program and its
// arguments; it gets the FUSE descriptor as 3, "--fd 3" is added) with its output in a log
// file. Returns why it was left out ("" when it runs).
std::string StartFuseDaemon(const SetupPlan& plan, const std::string& mountPoint,
                            const std::string& logFile, std::vector<std::string> args) {
    int fuse = -1;
    if (!plan.userNamespace) {
        MakeNode("/.sim/fuse", S_IFCHR | 0600, makedev(10, 229));
        fuse = open(HostOf("/.sim/fuse").c_str(), O_RDWR | O_CLOEXEC);
        unlink(HostOf("/.sim/fuse").c_str());
    } else {
        fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0 && (errno == EACCES || errno == EPERM)) {
            return "/dev/fuse is not accessible without real root";
        }
    }
    if (fuse < 0) ThrowErrno("cannot open the FUSE device");
    MakeDirs(HostOf(mountPoint), 0755);
    const std::string options = "fd=" + std::to_string(fuse) +
                                ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                                ",group_id=" + std::to_string(getgid());
    Mount(args.front().substr(args.front().rfind('/') + 1), HostOf(mountPoint), "fuse",
          MS_NOSUID | MS_NODEV, options);
    args.insert(args.end(), {"--fd", "3"});
    const pid_t daemon = fork();
    if (daemon < 0) ThrowErrno("fork");
    if (daemon == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The daemon keeps mounts of its own, taken now, before any file system that lives on its
        // files is mounted, and sees none of the appliance's later mounts. Otherwise it could be
        // the last process of the appliance's mounts when the appliance ends: its exit would
        // unmount the ext4 file systems on the disk, whose last writes go through the daemon
        // itself, which no longer answers (its FUSE descriptor is released only after its
        // namespaces are), and the exit would wait for ever, and with it every sync of the host.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(126);
        }
        dup2(fuse, 3);
        const int log = open(HostOf(logFile).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(log >= 0 ? log : null, STDOUT_FILENO);
        dup2(log >= 0 ? log : null, STDERR_FILENO);
        close_range(4, ~0U, 0);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The daemon holds the only descriptor now: if it ends, the mount answers ENOTCONN instead of
    // hanging.
    close(fuse);
    return "";
}

// Starts the flash simulator; returns why it was left out ("" when it runs).
std::string StartFlash(const SetupPlan& plan) {
    const FlashSetup& flash = *plan.flash;
    const std::string image = HostOf("/.sim/flash.img");
    WriteNewFile(image, {reinterpret_cast<const char*>(flash.image.data()), flash.image.size()},
                 0600);
    std::vector<std::string> args = {plan.flashsimProgram,
                                     "--image",
                                     image,
                                     "--chip-base",
                                     std::to_string(flash.chipBase),
                                     "--erase-block",
                                     std::to_string(flash.eraseBlock)};
    for (const auto& window : flash.windows) {
        args.push_back("--window");
        args.push_back(window.device + "=" + std::to_string(window.base) + "," +
                       std::to_string(window.size));
    }
    if (flash.locked) args.push_back("--locked");
    if (!flash.fisDevice.empty()) {
        args.push_back("--fis-device");
        args.push_back(flash.fisDevice);
    }
    // One power cord: when the flash loses its power, so does the disk.
    if (plan.options.disk && !plan.userNamespace) {
        args.push_back("--power-cord");
        args.push_back(HostOf(std::string(kDiskMount) + "/" + kDiskControlName));
    }
    if (const std::string reason = StartFuseDaemon(plan, "/dev/.flash", "/.sim/flashsim.log", args);
        !reason.empty()) {
        return "flash left out: " + reason;
    }
    struct stat st {};
    if (stat(HostOf("/dev/.flash/" + flash.windows.front().device).c_str(), &st) != 0) {
        ThrowErrno("the flash simulator did not start (see /.sim/flashsim.log)");
    }
    for (const auto& window : flash.windows) {
        if (symlink((".flash/" + window.device).c_str(), HostOf("/dev/" + window.device).c_str()) !=
            0) {
            ThrowErrno("cannot link /dev/" + window.device);
        }
    }
    return "";
}

// Starts the disk simulator over the disk image (real root only).
void StartDisk(const SetupPlan& plan) {
    const std::string reason = StartFuseDaemon(
        plan, kDiskMount, "/.sim/disksim.log",
        {plan.disksimProgram, "--image", HostOf(kDiskImage), "--overlay", HostOf(kDiskOverlay)});
    if (!reason.empty()) throw SimError("disk: " + reason);
    struct stat st {};
    if (stat(HostOf(std::string(kDiskMount) + "/" + kDiskFileName).c_str(), &st) != 0) {
        ThrowErrno("the disk simulator did not start (see /.sim/disksim.log)");
    }
}

// --- disks --------------------------------------------------------------------------------

struct Loop {
    // The N of the kernel's loopN, from which AddPartitions and LoopIdentity build their sysfs
    // paths.
    int number = -1;
    int fd = -1;  // kept open for the init's life: the loop is detached at its last close
};

// Attaches an image file to a free loop device (autoclear, partitions allowed) whose node is
// created at the given appliance path.
Loop AttachLoop(const std::string& image, const std::string& node, const std::string& token) {
    MakeNode("/.sim/loop-control", S_IFCHR | 0600, makedev(10, 237));
    const int control = open(HostOf("/.sim/loop-control").c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0) ThrowErrno("cannot open the loop control device");
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) ThrowErrno("cannot open " + image);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) ThrowErrno("no free loop device");
        unlink(HostOf(node).c_str());
        MakeNode(node, S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number)));
        const int fd = open(HostOf(node).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) ThrowErrno("cannot open " + node);
        loop_config config{};
        config.fd = static_cast<unsigned>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN;
        std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name),
                      sizeof config.info.lo_file_name, "kivo-sim%s %s", node.c_str(),
                      token.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            close(backing);
            close(control);
            unlink(HostOf("/.sim/loop-control").c_str());
            return {number, fd};
        }
        close(fd);
        if (errno != EBUSY) ThrowErrno("cannot attach " + image);
        // Another process took this loop device between the two requests: take the next.
    }
    throw SimError("no loop device stayed free");
}

// Gives the first line without its newline, or an empty string when the file cannot be read.
// AddPartitions notices the latter because no device number can be parsed from it.
std::string ReadSysfs(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

// The files each partition to be formatted starts with: its own ext4Files, a data volume's
// partition empty, and with the system folders on the disk, partition 1 those folders as the
// appliance root holds them now (fixtures and programs) under their paths, its ext4Files over
// them.
std::map<int, std::string> StagePartitions(const SetupPlan& plan, const DiskSpec& disk) {
    std::map<int, std::string> stages;
    const auto stageOf = [&](int number) {
        auto [at, made] =
            stages.try_emplace(number, HostOf("/.sim/stage-hda" + std::to_string(number)));
        if (made) MakeDirs(at->second, 0755);
        return at->second;
    };
    if (disk.systemOnDisk) {
        const std::string stage = stageOf(1);
        for (const std::string& folder : PersistentSystemFolders()) {
            MakeDirs(HostOf(folder), 0755);
            MakeDirs(stage + folder, 0755);
            CopyTree(HostOf(folder), stage + folder);
        }
    }
    for (const auto& volume : plan.options.volumes) {
        if (volume.diskPartition != 0) stageOf(volume.diskPartition);
    }
    for (const auto& p : disk.partitions) {
        if (!p.ext4Files) continue;
        const std::string stage = stageOf(p.number);
        for (const auto& [path, content] : *p.ext4Files) {
            MakeDirs(stage + path.substr(0, path.rfind('/')), 0755);
            WriteNewFile(stage + path, content, 0644);
        }
    }
    return stages;
}

// A new disk: the partition table, and ext4 on the partitions that need a file system. The
// inode tables and the journal are written in full now, so the kernel has no initialisation of
// its own left to do in the background once they are mounted.
void WriteDisk(const SetupPlan& plan, const DiskSpec& disk, const std::string& image) {
    WriteNewFile(image, "", 0600);
    if (truncate(image.c_str(), static_cast<off_t>(disk.sectors * 512)) != 0) {
        ThrowErrno("cannot size " + image);
    }
    std::string script = "label: dos\n";
    for (const auto& p : disk.partitions) {
        char line[160];
        std::snprintf(line, sizeof line, "%s%d : start=%llu, size=%llu, type=%x\n", image.c_str(),
                      p.number, static_cast<unsigned long long>(p.startSector),
                      static_cast<unsigned long long>(p.sectors), p.id);
        script += line;
    }
    if (plan.sfdiskProgram.empty()) throw SimError("no sfdisk (util-linux) on the host");
    const auto table =
        RunHost({plan.sfdiskProgram, "-q", "--no-reread", "--no-tell-kernel", image}, script);
    if (table.status != 0) throw SimError("cannot write the partition table: " + table.output);
    for (const auto& [number, stage] : StagePartitions(plan, disk)) {
        const auto p =
            std::find_if(disk.partitions.begin(), disk.partitions.end(),
                         [number](const PartitionSpec& q) { return q.number == number; });
        if (p == disk.partitions.end()) {
            throw SimError("the disk has no partition " + std::to_string(number));
        }
        const auto mkfs = RunHost({plan.mke2fsProgram, "-q", "-F", "-t", "ext4", "-E",
                                   "offset=" + std::to_string(p->startSector * 512) +
                                       ",lazy_itable_init=0,lazy_journal_init=0",
                                   "-d", stage, image, std::to_string(p->sectors / 2) + "k"});
        if (mkfs.status != 0)
            throw SimError("cannot format partition " + std::to_string(number) + ": " +
                           mkfs.output);
        std::error_code ignored;
        std::filesystem::remove_all(stage, ignored);
    }
}

// Adds the partitions of the table to the loop device (this kernel reads no partition tables
// itself) and creates their nodes.
void AddPartitions(const Loop& loop, const DiskSpec& disk) {
    for (const auto& p : disk.partitions) {
        blkpg_partition part{};
        // BLKPG counts in bytes, the specification in sectors of 512: start 2048 becomes 1048576.
        part.start = static_cast<long long>(p.startSector * 512);
        part.length = static_cast<long long>(p.sectors * 512);
        part.pno = p.number;
        blkpg_ioctl_arg request{};
        request.op = BLKPG_ADD_PARTITION;
        request.datalen = sizeof part;
        request.data = &part;
        if (ioctl(loop.fd, BLKPG, &request) != 0) {
            ThrowErrno("cannot add partition " + std::to_string(p.number));
        }
        // The kernel picks the device number of a partition, so it is read back from sysfs in the
        // form "259:3" instead of being computed. This needs the host's /sys and therefore has to
        // happen before the chroot.
        const std::string sysfs = "/sys/class/block/loop" + std::to_string(loop.number) + "p" +
                                  std::to_string(p.number) + "/dev";
        const std::string numbers = ReadSysfs(sysfs);
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) {
            throw SimError("cannot read " + sysfs);
        }
        MakeNode("/dev/hda" + std::to_string(p.number), S_IFBLK | 0600, makedev(major, minor));
    }
}

// For loop 3 this gives "3:" followed by the backing file as sysfs names it. Numbers are reused,
// so the file is what tells this attachment from a later one on the same device.
std::string LoopIdentity(const Loop& loop) {
    return std::to_string(loop.number) + ":" +
           ReadSysfs("/sys/block/loop" + std::to_string(loop.number) + "/loop/backing_file");
}

void SetUpDisks(const SetupPlan& plan, std::vector<Loop>& held, std::vector<std::string>& loops) {
    if (plan.options.disk) {
        const DiskSpec& disk = *plan.options.disk;
        const std::string image = HostOf(kDiskImage);
        if (disk.image.empty()) {
            WriteDisk(plan, disk, image);
        } else {
            CopySparseFile(disk.image, image, 0600);
        }
        StartDisk(plan);
        const Loop loop = AttachLoop(HostOf(std::string(kDiskMount) + "/" + kDiskFileName),
                                     "/dev/hda", plan.token);
        held.push_back(loop);
        loops.push_back(LoopIdentity(loop));
        AddPartitions(loop, *plan.options.disk);
    }
    if (plan.options.raidDeviceBytes) {
        const std::string image = HostOf("/.sim/md0.img");
        WriteNewFile(image, "", 0600);
        if (truncate(image.c_str(), static_cast<off_t>(*plan.options.raidDeviceBytes)) != 0) {
            ThrowErrno("cannot size " + image);
        }
        const Loop loop = AttachLoop(image, "/dev/md0", plan.token);
        held.push_back(loop);
        loops.push_back(LoopIdentity(loop));
    }
}

// --- after the chroot ---------------------------------------------------------------------

// Whether a path lies on a file system of the disk (a system folder on it, a disk volume).
bool OnDiskPath(const SetupPlan& plan, const std::string& path) {
    const auto below = [&](const std::string& folder) {
        return path == folder || path.starts_with(folder + "/");
    };
    const DiskSpec* disk = plan.options.disk ? &*plan.options.disk : nullptr;
    if (disk == nullptr || plan.userNamespace) return false;
    if (disk->systemOnDisk &&
        std::any_of(PersistentSystemFolders().begin(), PersistentSystemFolders().end(), below)) {
        return true;
    }
    return std::any_of(plan.options.volumes.begin(), plan.options.volumes.end(),
                       [&](const VolumeSpec& v) { return OnDisk(plan, v) && below(v.path); });
}

// Mounts the disk's file systems where the appliance has them (the mounts replay their journals);
// returns their mount points.
std::vector<std::string> MountDiskFileSystems(const SetupPlan& plan) {
    std::vector<std::string> mounted;
    if (!plan.options.disk || plan.userNamespace) return mounted;
    const DiskSpec& disk = *plan.options.disk;
    const bool fresh = disk.image.empty();
    if (disk.systemOnDisk) {
        MakeDirs(kSystemMount, 0755);
        Mount("/dev/hda1", kSystemMount, "ext4", 0, disk.mountOptions);
        mounted.emplace_back(kSystemMount);
        for (const std::string& folder : PersistentSystemFolders()) {
            const std::string onDisk = kSystemMount + folder;
            MakeDirs(folder, 0755);
            if (fresh || access(onDisk.c_str(), F_OK) != 0) MakeDirs(onDisk, 0755);
            Mount(onDisk, folder, nullptr, MS_BIND, "");
        }
    }
    for (const auto& volume : plan.options.volumes) {
        if (!OnDisk(plan, volume)) continue;
        Mount("/dev/hda" + std::to_string(volume.diskPartition), volume.path, "ext4",
              MS_NOSUID | MS_NODEV, disk.mountOptions);
        if (fresh) chmod(volume.path.c_str(), volume.mode);
        mounted.push_back(volume.path);
    }
    return mounted;
}

// The option files (on a disk that is not new, only those off the disk: the disk keeps what it
// holds), then the read-only volumes.
void WriteOptionFiles(const SetupPlan& plan) {
    const bool keepDisk = plan.options.disk && !plan.options.disk->image.empty();
    for (const auto& [path, content] : plan.options.files) {
        if (keepDisk && OnDiskPath(plan, path)) continue;
        MakeDirs(path.substr(0, path.rfind('/')), 0755);
        WriteNewFile(path, content, 0644);
    }
    for (const auto& volume : plan.options.volumes) {
        if (!volume.readOnly) continue;
        if (mount(nullptr, volume.path.c_str(), nullptr,
                  MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
            ThrowErrno("cannot make " + volume.path + " read-only");
        }
    }
}

// Everything set up is on the disk before the appliance is ready: a power cut never takes the
// starting state with it.
void SyncDiskFileSystems(const std::vector<std::string>& mounted) {
    for (const std::string& point : mounted) {
        const int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) != 0) ThrowErrno("cannot sync " + point);
        close(fd);
    }
}

// --- serving ------------------------------------------------------------------------------

struct Job {
    // The id of the request frame, repeated in the result so that the Appliance can match the two.
    std::uint32_t id = 0;
    // For all three streams -1 means closed, and Serve then leaves them out of its poll.
    int out = -1;
    int err = -1;
    int in = -1;
    std::string input;
    // How much of input has been written so far; a pipe may take it in several pieces.
    std::size_t inputDone = 0;
    std::string outData;
    std::string errData;
    bool exited = false;
    int status = -1;
    bool timedOut = false;
    Clock::time_point deadline;
};

struct CommandRequest {
    std::chrono::milliseconds timeout{0};
    std::string cwd;
    std::string input;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The fields are the timeout in milliseconds, cwd, input, argc, the arguments, envc and the
// environment entries: {"500", "/", "", "2", "/bin/ls", "/etc", "0"} runs ls on /etc. argc must be
// at least 1 because argv[0] is the program. A count or timeout that is no number throws, which
// Dispatch catches.
std::optional<CommandRequest> ParseCommand(const std::vector<std::string>& fields) {
    CommandRequest request;
    if (fields.size() < 4) return std::nullopt;
    request.timeout = std::chrono::milliseconds(std::stoll(fields[0]));
    request.cwd = fields[1];
    request.input = fields[2];
    std::size_t at = 3;
    const auto argc = std::stoul(fields[at++]);
    // With argc 2 and at now 4, fewer than 6 fields are refused here. That envc follows is checked
    // after the arguments have been taken.
    if (argc == 0 || at + argc >= fields.size() + 1) return std::nullopt;
    for (std::size_t i = 0; i < argc && at < fields.size(); ++i)
        request.argv.push_back(fields[at++]);
    if (at >= fields.size()) return std::nullopt;
    const auto envc = std::stoul(fields[at++]);
    for (std::size_t i = 0; i < envc && at < fields.size(); ++i)
        request.env.push_back(fields[at++]);
    // The loops stop at the end of the fields, so a count larger than the entries present shows up
    // here as a mismatch.
    if (request.argv.size() != argc || request.env.size() != envc) return std::nullopt;
    return request;
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One thread serves everything through a single poll loop. Dispatch turns a request frame into a
// child, Pump moves its input and output, Reap records its end, and FinishJobs queues the result
// that Flush sends. The channel, the log socket and the job pipes are nonblocking, so that a slow
// program or reader cannot hold up the others.
class Server {
  public:
    Server(int channel, int log, int bufferCalls)
        : channel_(channel), log_(log), bufferCalls_(bufferCalls) {
        // The init is already inside the chroot, so this is the appliance's own file. When it
        // cannot be opened, the descriptor stays -1 and DrainLog just keeps the lines in memory.
        logFile_ = open(kSystemLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        SetNonBlocking(channel_);
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        // A signalfd reports just signals that are blocked; otherwise SIGCHLD would get its
        // default treatment and be dropped. Children inherit the mask, which is why StartChild
        // empties it again.
        sigprocmask(SIG_BLOCK, &child, nullptr);
        signals_ = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals_ < 0) ThrowErrno("signalfd");
    }

    // Just queues the frame; the bytes leave in Flush at the start of the next round. RunInit can
    // therefore queue the ready frame before it enters Serve.
    void Send(const Frame& frame) { outbox_ += EncodeFrame(frame); }

    [[noreturn]] void Serve() {
        for (;;) {
            Flush();
            // The first four places are fixed, because the code after poll reads them by index;
            // the job pipes follow. bufferCalls_ is -1 without the appliance kernel, and poll
            // ignores negative descriptors.
            std::vector<pollfd> fds = {{channel_, POLLIN, 0},
                                       {log_, POLLIN, 0},
                                       {signals_, POLLIN, 0},
                                       {bufferCalls_, POLLIN, 0}};
            // Asked for just while bytes are waiting: a channel that can take data would otherwise
            // wake poll at once in every round.
            if (!outbox_.empty()) fds[0].events |= POLLOUT;
            for (const auto& [pid, job] : jobs_) {
                if (job.out >= 0) fds.push_back({job.out, POLLIN, 0});
                if (job.err >= 0) fds.push_back({job.err, POLLIN, 0});
                if (job.in >= 0) fds.push_back({job.in, POLLOUT, 0});
            }
            const int ready = poll(fds.data(), fds.size(), NextTimeout());
            if (ready < 0 && errno != EINTR) _exit(3);
            DrainLog();
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadChannel();
            if (fds[2].revents != 0) Reap();
            if ((fds[3].revents & POLLIN) != 0) AnswerBufferCall(bufferCalls_);
            // Every job is pumped whatever poll reported, as an idle pipe costs one read that
            // answers EAGAIN.
            for (auto& [pid, job] : jobs_) Pump(job);
            EnforceDeadlines();
            FinishJobs();
        }
    }

  private:
    void Flush() {
        while (!outbox_.empty()) {
            const ssize_t n = write(channel_, outbox_.data(), outbox_.size());
            // The unsent rest stays in outbox_, and the POLLOUT that Serve then asks for brings
            // the loop back here.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) _exit(0);  // the Appliance is gone
            outbox_.erase(0, static_cast<std::size_t>(n));
        }
    }

    // Returns the time to the nearest deadline: with 250 and 900 ms left it is 250, and an overdue
    // job gives 0. Without a pending deadline -1 lets poll wait for events alone.
    int NextTimeout() const {
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& [pid, job] : jobs_) {
            // A job that was already killed must not count. Its past deadline would give 0 in
            // every round, and the loop would spin until the child is reaped.
            if (job.exited || job.timedOut) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - now).count();
            // The cap of 1 << 30 ms keeps a very long timeout within int; poll then merely wakes
            // early and the rest is computed anew.
            const int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        return timeout;
    }

    // Every datagram is kept for the Appliance and appended, one per line, to the log file that
    // programs inside read (kivo-sim log).
    void DrainLog() {
        // recv drops what does not fit, so a longer datagram is cut to 16384 bytes.
        char datagram[16384];
        for (;;) {
            const ssize_t n = recv(log_, datagram, sizeof datagram, 0);
            if (n < 0) return;
            logLines_.emplace_back(datagram, static_cast<std::size_t>(n));
            if (logFile_ >= 0) {
                std::string line(datagram, static_cast<std::size_t>(n));
                // Just the file's copy is flattened to one line; the line kept for the Appliance
                // retains its inner newlines.
                std::replace(line.begin(), line.end(), '\n', ' ');
                line += '\n';
                (void)!write(logFile_, line.data(), line.size());
            }
        }
    }

    void ReadChannel() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(channel_, chunk, sizeof chunk);
            if (n == 0) _exit(0);  // the Appliance closed the channel: the appliance ends
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                _exit(0);
            }
            inbox_.append(chunk, static_cast<std::size_t>(n));
        }
        // One read can bring several frames or a piece of one. All whole frames are dispatched,
        // and since inbox_ is a member, a piece can wait there for later bytes.
        try {
            while (auto frame = TakeFrame(inbox_)) Dispatch(*frame);
        } catch (const std::exception&) {
            _exit(4);  // the Appliance sent what it never sends: end, so it notices
        }
    }

    // Each answer repeats the id of its request. Log and Spawn requests and errors are answered at
    // once, whereas a started Run is answered by FinishJobs when its child has ended.
    void Dispatch(const Frame& frame) {
        if (frame.type == kMsgLog) {
            // Drained again so that lines which arrived since this round's first drain are part of
            // the answer.
            DrainLog();
            Send({kMsgLogLines, frame.id, std::move(logLines_)});
            // A vector that was moved from has no specified content, so it is emptied explicitly.
            logLines_.clear();
            return;
        }
        if (frame.type != kMsgRun && frame.type != kMsgSpawn) {
            Send({kMsgError, frame.id, {"unknown request"}});
            return;
        }
        std::optional<CommandRequest> request;
        // A malformed number throws here. Catching it leaves request empty and gets an error
        // reply, whereas in ReadChannel the same exception would end the whole appliance.
        try {
            request = ParseCommand(frame.fields);
        } catch (const std::exception&) {
        }
        if (!request) {
            Send({kMsgError, frame.id, {"malformed request"}});
            return;
        }
        if (frame.type == kMsgSpawn) {
            // Without a job the child has no deadline and no entry in jobs_: the timeout and input
            // of the request are not used, and its output goes to /dev/null.
            const pid_t pid = StartChild(*request, nullptr);
            if (pid < 0) {
                Send({kMsgError, frame.id, {std::string("fork: ") + std::strerror(errno)}});
            } else {
                Send({kMsgSpawned, frame.id, {std::to_string(pid)}});
            }
            return;
        }
        Job job;
        job.id = frame.id;
        job.input = request->input;
        job.deadline = Clock::now() + request->timeout;
        const pid_t pid = StartChild(*request, &job);
        if (pid < 0) {
            Send({kMsgError, frame.id, {std::string("fork: ") + std::strerror(errno)}});
            return;
        }
        // Even a child that has already ended is found by its pid, because Reap runs later in this
        // same thread.
        jobs_.emplace(pid, std::move(job));
    }

    // Starts a child in its own session; with a job its streams are pipes, else /dev/null.
    static pid_t StartChild(const CommandRequest& request, Job* job) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (job != nullptr && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
                               pipe2(err, O_CLOEXEC) != 0)) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // The child becomes leader of a new process group whose id is its pid, which is what
            // lets EnforceDeadlines reach its descendants with kill(-pid).
            setsid();
            if (job != nullptr) {
                dup2(in[0], STDIN_FILENO);
                dup2(out[1], STDOUT_FILENO);
                dup2(err[1], STDERR_FILENO);
            } else {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            // The program gets its three streams and nothing else of the init, such as the
            // channel, whatever flags those descriptors were opened with.
            close_range(3, ~0U, 0);
            if (chdir(request.cwd.c_str()) != 0) {
                // Goes to the redirected stderr, so for a Run the Appliance sees the message as
                // error output, together with status 127.
                dprintf(STDERR_FILENO, "cannot enter %s: %s\n", request.cwd.c_str(),
                        std::strerror(errno));
                _exit(127);
            }
            std::vector<std::string> env = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "HOME=/"};
            for (const auto& entry : request.env) {
                // The name includes the equals sign: "PATH=/opt" replaces the default PATH, but
                // would leave an entry PATHX alone. Entries are expected in the form NAME=value. A
                // later entry replaces an earlier one of the same name.
                const auto name = entry.substr(0, entry.find('=') + 1);
                std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
                env.push_back(entry);
            }
            std::vector<char*> argv;
            for (const auto& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& entry : env) envp.push_back(entry.data());
            envp.push_back(nullptr);
            // execve does not search PATH, so argv[0] has to be a path, absolute or relative to
            // the requested cwd.
            execve(argv[0], argv.data(), envp.data());
            dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], std::strerror(errno));
            _exit(127);
        }
        if (job != nullptr) {
            // The parent gives up the child's ends. While it held the write ends itself, reading
            // the output would never reach end of file.
            close(in[0]);
            close(out[1]);
            close(err[1]);
            if (pid < 0) {
                close(in[1]);
                close(out[0]);
                close(err[0]);
                return -1;
            }
            job->in = in[1];
            job->out = out[0];
            job->err = err[0];
            SetNonBlocking(job->in);
            SetNonBlocking(job->out);
            SetNonBlocking(job->err);
            // With no input the pipe is closed at once, so a program that reads its standard input
            // sees the end immediately instead of waiting.
            if (job->input.empty()) {
                close(job->in);
                job->in = -1;
            }
        }
        return pid;
    }

    // Reads until the pipe is empty or ended. On the end or an error the descriptor is closed and
    // set to -1, which takes it out of the poll; a hung-up pipe left there would wake the loop in
    // every round.
    static void ReadPipe(int& fd, std::string& into) {
        if (fd < 0) return;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                into.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) {
                close(fd);
                fd = -1;
            }
            return;
        }
    }

    static void Pump(Job& job) {
        ReadPipe(job.out, job.outData);
        ReadPipe(job.err, job.errData);
        while (job.in >= 0 && job.inputDone < job.input.size()) {
            const ssize_t n =
                write(job.in, job.input.data() + job.inputDone, job.input.size() - job.inputDone);
            if (n > 0) {
                job.inputDone += static_cast<std::size_t>(n);
                continue;
            }
            // The pipe is full. job.in stays open, and the next round with room in it goes on at
            // inputDone.
            if (n < 0 && errno == EAGAIN) return;
            break;  // the program closed its input
        }
        // Reached when all input is written or the writing failed. Closing the pipe is how the
        // program learns that no more will come.
        if (job.in >= 0) {
            close(job.in);
            job.in = -1;
        }
    }

    void Reap() {
        signalfd_siginfo info{};
        // Pending SIGCHLD signals merge into one, so the records say nothing about how many
        // children ended. They are just cleared, and waitpid is then asked until it has no more.
        while (read(signals_, &info, sizeof info) == sizeof info) {
        }
        for (;;) {
            int status = 0;
            // Asks for any child: as pid 1 the init also inherits orphans, which would stay
            // zombies if it did not collect them.
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            const auto job = jobs_.find(pid);
            if (job == jobs_.end()) continue;  // a spawned process or an orphan
            job->second.exited = true;
            // A normal exit gives its code; death by a signal gives 128 plus its number, so a job
            // killed at its deadline by SIGKILL (9) usually reports 137.
            job->second.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    void EnforceDeadlines() {
        const auto now = Clock::now();
        for (auto& [pid, job] : jobs_) {
            if (job.exited || job.timedOut || now < job.deadline) continue;
            job.timedOut = true;
            // The first kill reaches the whole process group. The second covers a child that has
            // not yet called setsid, for which no such group exists. The job finishes later, when
            // Reap has seen the child end.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }

    void FinishJobs() {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            Job& job = it->second;
            if (!job.exited) {
                ++it;
                continue;
            }
            // The program has ended, so all it wrote is in the pipes; processes it left behind
            // may keep them open, and are not waited for.
            Pump(job);
            // Closes what is still open, for example an output pipe held by a process left behind
            // or an input pipe the program did not read to the end.
            for (int* fd : {&job.out, &job.err, &job.in}) {
                if (*fd >= 0) close(*fd);
                *fd = -1;
            }
            // The fields are the status, "1" or "0" for timed out, the standard output and the
            // error output, in that order.
            Send({kMsgResult,
                  job.id,
                  {std::to_string(job.status), job.timedOut ? "1" : "0", std::move(job.outData),
                   std::move(job.errData)}});
            it = jobs_.erase(it);
        }
    }

    int channel_;
    int log_;
    int bufferCalls_;
    int logFile_ = -1;
    int signals_ = -1;
    std::string inbox_;
    std::string outbox_;
    // The datagrams since the last log request; Dispatch hands them over and starts again with
    // none.
    std::vector<std::string> logLines_;
    // The children of Run requests by pid, until their result is queued. Spawned processes are not
    // listed, so Reap passes over them.
    std::map<pid_t, Job> jobs_;
};

}  // namespace

void RunInit(const SetupPlan& plan, int channel, int go) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Wait until the helper has told the Appliance who we are, so our frames come after its.
    char token = 0;
    while (read(go, &token, 1) < 0 && errno == EINTR) {
    }
    close(go);
    std::vector<Loop> held;
    std::vector<std::string> loops;
    std::vector<std::string> skipped;
    bool hasFlash = false;
    int log = -1;
    int bufferCalls = -1;
    try {
        sethostname("KivoNAS", 7);
        BuildTree(plan);
        if (plan.options.kernel.appliance) PresentApplianceKernel(plan.options.kernel);
        BuildDev(plan);
        MountVolumes(plan);
        if (auto reason = SetUpNetwork(plan); !reason.empty()) skipped.push_back(reason);
        log = BindLogSocket();
        if (plan.userNamespace) {
            if (plan.options.disk || plan.options.raidDeviceBytes) {
                skipped.push_back(
                    "disks (/dev/hda, /dev/md0) left out: loop devices need real root (volumes "
                    "on the disk are tmpfs)");
            }
        } else {
            SetUpDisks(plan, held, loops);
        }
        bool flash = false;
        if (plan.flash) {
            const std::string reason = StartFlash(plan);
            flash = reason.empty();
            if (!flash) skipped.push_back(reason);
        }
        hasFlash = flash;
        if (chroot(kRootAnchor) != 0 || chdir("/") != 0) ThrowErrno("cannot enter the root");
        const std::vector<std::string> diskMounts = MountDiskFileSystems(plan);
        WriteOptionFiles(plan);
        SyncDiskFileSystems(diskMounts);
        if (plan.options.kernel.appliance) bufferCalls = SuperviseBufferCall();
    } catch (const std::exception& error) {
        const std::string frame = EncodeFrame({kMsgSetupFailed, 0, {error.what()}});
        (void)!write(channel, frame.data(), frame.size());
        _exit(1);
    }
    Server server(channel, log, bufferCalls);
    std::vector<std::string> ready = {std::to_string(skipped.size())};
    ready.insert(ready.end(), skipped.begin(), skipped.end());
    ready.push_back(std::to_string(loops.size()));
    ready.insert(ready.end(), loops.begin(), loops.end());
    ready.push_back(hasFlash ? "flash" : "no flash");
    server.Send({kMsgReady, 0, ready});
    server.Serve();
}

}  // namespace kivo::sim::detail
