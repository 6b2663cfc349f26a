// The Appliance: the host side of a simulated appliance.
//
// The constructor resolves everything the appliance needs on the host (programs, libraries,
// flash image) into a plan, then forks a helper that enters new user (without real root),
// mount, network, UTS, IPC and PID namespaces and forks the init, which builds and enters the
// appliance root. Every process in that chain dies with its parent (PR_SET_PDEATHSIG), so a
// killed test process takes the whole appliance with it; the destructor just closes the
// channel, waits for the helper and for the kernel to detach the loop devices.
#include "sim/appliance.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sim/channel.h"
#include "sim/host_util.h"
#include "sim/kernel_calls.h"
#include "sim/sandbox_init.h"
#include "sim_build_paths.h"

namespace kivo::sim {

using detail::Frame;

// The header only declares this type, which keeps the channel's Frame out of it; that is why
// early_ holds replies by pointer.
struct Appliance::Reply {
    Frame frame;
};

namespace {

constexpr char kSimBin[] = "/.sim/bin";

// Applets the appliance gets from elsewhere.
const std::set<std::string> kReplacedApplets = {"ps", "crond", "get_key_value", "sfdisk"};

// Opens a path as a process inside the appliance would see it: RESOLVE_IN_ROOT makes absolute
// symbolic links and ".." stop at root, so a link to /etc/x inside never reaches the host's
// /etc/x. Returns -1 with errno set on failure.
int OpenInRoot(int root, const std::string& path, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a nonzero mode with EINVAL when the flags create nothing, so the mode passes
    // only along with O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT;
    return static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
}

// Where the appliance keeps the emulator of programs built for another machine.
std::string EmulatorPath(const std::string& emulator) {
    // Keeps only the file name: /usr/bin/emu becomes /.sim/bin/emu. Without a slash rfind gives
    // npos, and npos + 1 wraps to 0, which takes the whole name.
    return std::string(kSimBin) + "/" + emulator.substr(emulator.rfind('/') + 1);
}

// Splits into parent directory and last name: "/a/b" gives "/a" and "b", "/a" gives "/" and "a",
// and a bare "a" is taken as lying in "/".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"/", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Plans the copy of one program and gathers its shared libraries in the caller's set, so that a
// library several programs need is copied once. An empty source, as FindExecutable's result may
// be, ends the setup with a SimError that names the target.
void AddProgram(detail::SetupPlan& plan, std::set<std::string>& libraries, const std::string& from,
                const std::string& to) {
    if (from.empty()) throw SimError("no host program for " + to);
    plan.copies.push_back({from, to, 0755});
    for (const auto& library : detail::SharedLibraries(from)) libraries.insert(library);
}

// This process's pid, a count of the appliances it made and the boot's clock: no two appliances
// of the host share it, also when pids are reused.
std::string ApplianceToken() {
    static unsigned made = 0;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::to_string(getpid()) + "." + std::to_string(++made) + "." +
           std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
}

detail::SetupPlan BuildPlan(const ApplianceOptions& options) {
    detail::SetupPlan plan;
    plan.options = options;
    plan.token = ApplianceToken();
    plan.userNamespace = options.forceUserNamespace || !HaveRealRoot();
    plan.fixtures = KIVO_SIM_FIXTURES_DIR;
    for (const char* directory : {"/bin", "/sbin", "/lib", "/usr/bin", "/usr/sbin", "/usr/kivo/bin",
                                  "/usr/kivo/etc", "/etc", "/etc.defaults", "/var/log", "/var/run",
                                  "/var/lock", "/proc", "/dev", "/mnt", "/.sim", kSimBin}) {
        plan.directories.emplace_back(directory, 0755);
    }
    plan.directories.emplace_back("/tmp", 01777);
    plan.directories.emplace_back("/tmp/lock", 0755);
    plan.directories.emplace_back("/root", 0700);
    if (!options.networkInstall) plan.directories.emplace_back("/initrd", 0755);

    const std::string busybox =
        detail::FindExecutable({"/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"});
    if (busybox.empty() || !detail::SharedLibraries(busybox).empty()) {
        throw SimError("no static busybox on the host (Debian package busybox-static)");
    }
    plan.copies.push_back({busybox, "/bin/busybox", 0755});
    for (const auto& applet : detail::BusyboxApplets(busybox)) {
        if (applet == "busybox" || kReplacedApplets.count(applet) != 0) continue;
        plan.symlinks.emplace_back("/bin/" + applet, "busybox");
    }
    plan.symlinks.emplace_back("/usr/bin/diff", "../../bin/busybox");
    plan.symlinks.emplace_back("/etc/mtab", "../proc/self/mounts");

    std::set<std::string> libraries;
    AddProgram(plan, libraries, KIVO_SIM_PS_PROGRAM, "/bin/ps");
    AddProgram(plan, libraries, KIVO_SIM_GET_KEY_VALUE_PROGRAM, "/bin/get_key_value");
    AddProgram(plan, libraries, KIVO_SIM_SFDISK_PROGRAM, "/sbin/sfdisk");
    AddProgram(plan, libraries, KIVO_SIM_CROND_PROGRAM, "/usr/sbin/crond");
    AddProgram(plan, libraries, KIVO_SIM_SIMTOOL_PROGRAM, std::string(kSimBin) + "/simtool");
    AddProgram(plan, libraries, KIVO_SIM_SECCOMP_ERRNO_PROGRAM,
               std::string(kSimBin) + "/seccomp-errno");
    AddProgram(plan, libraries, KIVO_SIM_CRASHPOINT_PROGRAM, std::string(kSimBin) + "/crashpoint");
    AddProgram(plan, libraries, KIVO_SIM_PEAK_RSS_PROGRAM, std::string(kSimBin) + "/peak-rss");
    AddProgram(plan, libraries, KIVO_SIM_FILEOPS_PROGRAM, std::string(kSimBin) + "/fileops");
    plan.sfdiskProgram = detail::FindExecutable({"/usr/sbin/sfdisk", "/sbin/sfdisk"});
    AddProgram(plan, libraries, plan.sfdiskProgram, "/sbin/sfdisk.util-linux");
    AddProgram(plan, libraries, detail::FindExecutable({"/usr/bin/cksum", "/bin/cksum"}),
               "/usr/bin/cksum");
    for (const auto& [to, from] : options.programs) AddProgram(plan, libraries, from, to);
    for (const auto& library : libraries) plan.copies.push_back({library, library, 0755});

    plan.ipProgram = detail::FindExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"});
    plan.mke2fsProgram = detail::FindExecutable({"/usr/sbin/mke2fs", "/sbin/mke2fs"});
    plan.flashsimProgram = KIVO_SIM_FLASHSIM_PROGRAM;
    plan.disksimProgram = KIVO_SIM_DISKSIM_PROGRAM;
    if (options.flash) {
        detail::FlashSetup flash;
        try {
            flash.image = BuildFlashImage(*options.flash);
            flash.windows = WindowsFromImage(options.flash->board, flash.image,
                                             options.flash->chipBase, options.flash->eraseBlock);
        } catch (const std::invalid_argument& error) {
            throw SimError(std::string("flash: ") + error.what());
        }
        flash.chipBase = options.flash->chipBase;
        flash.eraseBlock = options.flash->eraseBlock;
        flash.locked = options.flash->locked;
        flash.fisDevice = FisDirectoryDevice(options.flash->board);
        plan.flash = std::move(flash);
        plan.options.flash.reset();  // the init needs only the image
    }
    for (const auto& volume : options.volumes) {
        if (volume.path.size() < 2 || volume.path[0] != '/') {
            throw SimError("volume path must be absolute: " + volume.path);
        }
        if (volume.diskPartition == 0) continue;
        const bool partitioned =
            options.disk &&
            std::any_of(options.disk->partitions.begin(), options.disk->partitions.end(),
                        [&](const PartitionSpec& p) { return p.number == volume.diskPartition; });
        if (!partitioned) {
            throw SimError(volume.path + " is on partition " +
                           std::to_string(volume.diskPartition) + ", which the disk does not have");
        }
    }
    return plan;
}

// The helper: enters the namespaces and starts the init, then waits for it.
[[noreturn]] void RunHelper(const detail::SetupPlan& plan, pid_t parent, int channel, int goRead,
                            int goWrite) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died earlier,
    // this process already has another parent, and nobody would be left to end the appliance.
    if (getppid() != parent) _exit(1);
    // Reports the failed step with errno over the channel and exits; the constructor turns this
    // frame into a SimError. It must be called right after the failing call, while errno still
    // belongs to it.
    const auto fail = [channel](const std::string& what) {
        const std::string frame =
            detail::EncodeFrame({detail::kMsgSetupFailed, 0, {what + ": " + std::strerror(errno)}});
        (void)!write(channel, frame.data(), frame.size());
        _exit(1);
    };
    if (plan.userNamespace) {
        // The ids are read before unshare, since inside the new namespace they show as the
        // overflow id until a map is written.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER) != 0) fail("cannot enter a user namespace");
        // The kernel accepts a gid_map from an unprivileged process only after setgroups is
        // denied, so this write comes first. Each stream is a temporary that is flushed and closed
        // at the end of its statement. With uid 1000 the map reads "0 1000 1": root inside is user
        // 1000 outside.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // A new PID namespace applies to children only. The helper therefore stays in the host's, and
    // the process it forks next becomes pid 1 of the new one.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
        fail("cannot enter new namespaces");
    }
    // Without this, mounts made for the appliance could propagate back to the host where its root
    // mount is shared.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make the mounts private");
    }
    const pid_t init = fork();
    if (init < 0) fail("cannot start the init");
    if (init == 0) {
        // The init must drop its own copy of the write end, or its read end could never reach end
        // of file.
        close(goWrite);
        detail::RunInit(plan, channel, goRead);
    }
    close(goRead);
    // The helper still lives in the host's PID namespace, so this number is the init's pid as the
    // host sees it, which the constructor needs for /proc/<pid>/root.
    const std::string frame = detail::EncodeFrame({detail::kMsgInitPid, 0, {std::to_string(init)}});
    (void)!write(channel, frame.data(), frame.size());
    // Nothing is written to this pipe: end of file is the signal. The init sees it once the test
    // process and the helper have both closed their write ends, and the helper does so only after
    // the pid frame is on the channel.
    close(goWrite);
    // From here the init holds this side of the channel without the helper, so the test process
    // reads end of file when the init is gone.
    close(channel);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Flattens a command into a list of strings in which a count precedes each variable part. With
// default options {"/bin/sh", "-c", "ls"} becomes "30000", "/", "", "3", "/bin/sh", "-c", "ls",
// "0": timeout in milliseconds, directory, input, arguments, environment. The receiver must read
// them in this order.
std::vector<std::string> CommandFields(const std::vector<std::string>& argv,
                                       const RunOptions& options) {
    if (argv.empty()) throw SimError("empty command");
    std::vector<std::string> fields = {std::to_string(options.timeout.count()), options.cwd,
                                       options.input, std::to_string(argv.size())};
    fields.insert(fields.end(), argv.begin(), argv.end());
    fields.push_back(std::to_string(options.env.size()));
    fields.insert(fields.end(), options.env.begin(), options.env.end());
    return fields;
}

}  // namespace

// Traced on "<11>Jan  2 03:04:05 prog[12]: hello": 11 & 7 gives priority 3, the header ends at
// index 3, the three blanks at offsets 3, 6 and 15 confirm the time stamp, and parsing goes on at
// index 20 with ident "prog" and text "hello".
LogLine ParseLogLine(const std::string& datagram) {
    LogLine line;
    line.raw = datagram;
    std::string text = datagram;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    line.text = text;
    // "<pri>Mmm dd hh:mm:ss ident[pid]: message" (the time stamp is 15 characters)
    const auto close = text.find('>');
    // Without a "<pri>" header the priority stays -1, and the text is the whole datagram less its
    // trailing newlines and NULs.
    if (text.empty() || text[0] != '<' || close == std::string::npos) return line;
    // The low three bits are the severity; the facility above them is dropped.
    line.priority = std::atoi(text.c_str() + 1) & 7;
    std::size_t at = close + 1;
    // The time stamp is optional: when the blanks are not where it would have them, the ident is
    // looked for directly after the header.
    if (text.size() >= at + 16 && text[at + 3] == ' ' && text[at + 6] == ' ' &&
        text[at + 15] == ' ') {
        at += 16;
    }
    const auto colon = text.find(": ", at);
    // With no ": " there is no ident to split off, so the rest of the line is the message.
    if (colon == std::string::npos) {
        line.text = text.substr(at);
        return line;
    }
    line.ident = text.substr(at, colon - at);
    line.ident = line.ident.substr(0, line.ident.find('['));
    line.text = text.substr(colon + 2);
    return line;
}

bool HaveRealRoot() {
    return geteuid() == 0;
}

std::string UpdaterProgram() {
    return KIVO_SIM_UPDATER_PROGRAM;
}
std::string MailupdaterProgram() {
    return KIVO_SIM_MAILUPDATER_PROGRAM;
}

DiskSpec StandardDisk(std::map<std::string, std::string> systemFiles) {
    DiskSpec disk;
    PartitionSpec system;
    system.number = 1;
    system.startSector = 2048;
    system.sectors = 530082;
    system.ext4Files = std::move(systemFiles);
    PartitionSpec data;
    data.number = 3;
    data.startSector = 1335296;
    data.sectors = 196608;
    PartitionSpec second;
    second.number = 4;
    second.startSector = data.startSector + data.sectors;
    second.sectors = 131072;
    disk.partitions = {system, data, second};
    disk.sectors = second.startSector + second.sectors;
    return disk;
}

const std::vector<std::string>& PersistentSystemFolders() {
    static const std::vector<std::string> folders = {
        "/etc",          "/etc.defaults", "/usr/kivo", "/usr/local", "/usr/share/zoneinfo/Timezone",
        "/var/packages",
    };
    return folders;
}

std::string RunResult::Describe() const {
    std::ostringstream text;
    // The timeout is tested first, since a run killed for it may also carry a signal status. A
    // status of 137 reads as signal 9.
    if (timedOut) {
        text << "killed at the timeout";
    } else if (status > 128) {
        text << "killed by signal " << status - 128;
    } else {
        text << "status " << status;
    }
    if (!out.empty()) text << "\n--- stdout ---\n" << out;
    if (!err.empty()) text << "\n--- stderr ---\n" << err;
    return text.str();
}

Appliance::Appliance(const ApplianceOptions& options) {
    const detail::SetupPlan plan = BuildPlan(options);
    userNamespace_ = plan.userNamespace;
    int sockets[2];
    int go[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
        pipe2(go, O_CLOEXEC) != 0) {
        detail::ThrowErrno("cannot create the appliance channel");
    }
    // Taken before the fork, so that the helper can compare it with getppid() and notice a parent
    // that is already gone.
    const pid_t parent = getpid();
    helperPid_ = fork();
    if (helperPid_ < 0) detail::ThrowErrno("fork");
    if (helperPid_ == 0) {
        // Only the channel and the start pipe go on; every other descriptor of the test process
        // (other appliances' channels among them) is closed.
        dup2(sockets[1], 3);
        // The order matters: descriptors are handed out lowest first, so with 0 to 2 open,
        // sockets[1] is at least 4, go[0] at least 5 and go[1] at least 6. No dup2 overwrites a
        // source still needed, and none copies a descriptor onto itself, which would leave its
        // close-on-exec flag set.
        dup2(go[0], 4);
        dup2(go[1], 5);
        close_range(6, ~0U, 0);
        RunHelper(plan, parent, 3, 4, 5);
    }
    // These ends belong to the helper. Keeping sockets[1] open would hide the end of the init from
    // ReadFrame, and keeping go[1] open would hold the init at the start pipe.
    close(sockets[1]);
    close(go[0]);
    close(go[1]);
    channel_ = sockets[0];
    // A constructor that throws gets no destructor call, so the handler below has to run Shutdown
    // itself to end the helper and close the descriptors.
    try {
        auto first = detail::ReadFrame(channel_, inbox_, 60000);
        // The pid frame normally comes first and the outcome second. A helper that fails before it
        // forks the init sends the failure as its first frame, which the checks below handle as
        // well.
        if (first && first->type == detail::kMsgInitPid && !first->fields.empty()) {
            initPid_ = std::stoi(first->fields[0]);
            first = detail::ReadFrame(channel_, inbox_, 60000);
        }
        if (!first) throw SimError("the appliance ended during setup");
        if (first->type == detail::kMsgSetupFailed) {
            throw SimError("appliance setup failed: " +
                           (first->fields.empty() ? std::string("?") : first->fields[0]));
        }
        if (first->type != detail::kMsgReady || initPid_ <= 0) {
            throw SimError("unexpected answer from the appliance during setup");
        }
        std::size_t at = 0;
        const auto& fields = first->fields;
        // Yields 0 once the fields are used up, so a shorter ready frame reads as empty lists. The
        // fields {"1", "disk: x", "1", "7:/tmp/a.img", "flash"} give one skip reason, loop 7
        // backed by /tmp/a.img, and a flash.
        const auto count = [&]() { return at < fields.size() ? std::stoul(fields[at++]) : 0ul; };
        for (auto n = count(); n > 0 && at < fields.size(); --n)
            skipReasons_.push_back(fields[at++]);
        for (auto n = count(); n > 0 && at < fields.size(); --n) {
            const std::string& loop = fields[at++];
            // stoi stops at the colon, so one string yields both the number and the backing file.
            loops_.emplace_back(std::stoi(loop), loop.substr(loop.find(':') + 1));
        }
        const bool hasFlash = at < fields.size() && fields[at] == "flash";
        // Opened only after the ready frame. The file methods below resolve their paths against
        // this descriptor.
        root_ = open(("/proc/" + std::to_string(initPid_) + "/root").c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_ < 0) detail::ThrowErrno("cannot reach the appliance root");
        // A flash that was asked for may still have been left out, so the view also needs the
        // "flash" field. Its callback captures this, which relies on the Appliance not being
        // copied or moved.
        if (options.flash && hasFlash) {
            flash_ = std::make_unique<FlashView>(
                HostPath(""), *options.flash, [this]() { return ReadFile("/.sim/flashsim.log"); });
        }
    } catch (...) {
        Shutdown();
        throw;
    }
}

Appliance::~Appliance() {
    Shutdown();
}

// Tolerates a half-built appliance and a second call, since each step tests its member and then
// resets it. The view goes first because its callback reads through root_. The root descriptor
// goes before the wait because an open one keeps the appliance's mount in use.
void Appliance::Shutdown() {
    flash_.reset();
    if (root_ >= 0) close(root_);
    root_ = -1;
    if (channel_ >= 0) close(channel_);
    channel_ = -1;
    if (helperPid_ > 0) {
        // The init ends when its channel closes, and the helper with it; give them ten seconds
        // before forcing them (the init dies with the helper).
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, helperPid_, 0));
        pollfd ended{pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process ends. Without one, or when the poll does not
        // report the end, the helper is killed, so the waitpid below cannot block for long.
        if (pidfd < 0 || poll(&ended, 1, 10000) != 1) kill(helperPid_, SIGKILL);
        if (pidfd >= 0) close(pidfd);
        int status = 0;
        while (waitpid(helperPid_, &status, 0) < 0 && errno == EINTR) {
        }
        helperPid_ = -1;
    }
    // The kernel detaches an autoclear loop device when the last mount and descriptor of it
    // are gone, which follows the end of the namespace shortly.
    for (const auto& [number, backing] : loops_) {
        const std::string path = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
        // At most 2000 waits of 5 ms, ten seconds per device. The backing file is compared because
        // a freed loop number may soon serve another image; a missing entry or a different file
        // both mean that ours is detached.
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(path);
            std::string current;
            if (!std::getline(in, current) || current != backing) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    loops_.clear();
}

// Tags the request with a fresh id, which the reply repeats. Ids start at 1, while the helper's
// own setup frames carry 0.
std::uint32_t Appliance::Send(std::uint32_t type, const std::vector<std::string>& fields) {
    if (channel_ < 0) throw SimError("the appliance is not running");
    const std::uint32_t id = nextId_++;
    detail::WriteAll(channel_, detail::EncodeFrame({type, id, fields}));
    return id;
}

// Blocks until the reply with this id arrives. Replies to other requests that come in meanwhile
// are parked in early_, so several started commands can be collected in any order. A reply is
// handed out once: asking again for the same id would wait for a frame that does not come.
Appliance::Reply Appliance::Receive(std::uint32_t id) {
    if (const auto early = early_.find(id); early != early_.end()) {
        Reply reply = std::move(*early->second);
        early_.erase(early);
        return reply;
    }
    for (;;) {
        auto frame = detail::ReadFrame(channel_, inbox_);
        if (!frame) throw SimError("the appliance's init ended");
        if (frame->id == id) return Reply{std::move(*frame)};
        early_[frame->id] = std::make_unique<Reply>(Reply{std::move(*frame)});
    }
}

// A result carries exactly four fields: status, "1" for a timeout, standard output and standard
// error. A command that could not be run throws, while one that ran and failed returns its status.
RunResult Appliance::ToRunResult(const Reply& reply) const {
    const Frame& frame = reply.frame;
    if (frame.type == detail::kMsgError) {
        throw SimError("the appliance could not run the command: " +
                       (frame.fields.empty() ? std::string("?") : frame.fields[0]));
    }
    if (frame.type != detail::kMsgResult || frame.fields.size() != 4) {
        throw SimError("unexpected answer from the appliance");
    }
    RunResult result;
    result.status = std::stoi(frame.fields[0]);
    result.timedOut = frame.fields[1] == "1";
    result.out = frame.fields[2];
    result.err = frame.fields[3];
    return result;
}

RunResult Appliance::Run(const std::vector<std::string>& argv, const RunOptions& options) {
    return Wait(Start(argv, options));
}

RunResult Appliance::Shell(const std::string& command, const RunOptions& options) {
    return Run({"/bin/sh", "-c", command}, options);
}

PendingRun Appliance::Start(const std::vector<std::string>& argv, const RunOptions& options) {
    return PendingRun(Send(detail::kMsgRun, CommandFields(argv, options)));
}

RunResult Appliance::Wait(const PendingRun& run) {
    return ToRunResult(Receive(run.id()));
}

// Takes in the frames that are ready and parks each one, then looks in early_ again; nullopt means
// that the channel is quiet and the reply is not among them. When it is, Wait finds it parked and
// does not block.
std::optional<RunResult> Appliance::TryWait(const PendingRun& run) {
    for (;;) {
        if (early_.count(run.id()) != 0) return Wait(run);
        pollfd p{channel_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return std::nullopt;
        auto frame = detail::ReadFrame(channel_, inbox_, 0);
        if (!frame) throw SimError("the appliance's init ended");
        early_[frame->id] = std::make_unique<Reply>(Reply{std::move(*frame)});
    }
}

// Receive waits here only for the answer that the process started, not for its end.
int Appliance::Spawn(const std::vector<std::string>& argv, const RunOptions& options) {
    const Reply reply = Receive(Send(detail::kMsgSpawn, CommandFields(argv, options)));
    if (reply.frame.type != detail::kMsgSpawned || reply.frame.fields.empty()) {
        throw SimError("the appliance could not start " + argv.front());
    }
    return std::stoi(reply.frame.fields[0]);
}

// Plain concatenation, so path must begin with "/"; an empty one names the appliance root itself.
std::string Appliance::HostPath(const std::string& path) const {
    return "/proc/" + std::to_string(initPid_) + "/root" + path;
}

void Appliance::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = OpenInRoot(root_, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) detail::ThrowErrno("cannot write " + path + " in the appliance");
    std::size_t done = 0;
    // write may accept only part of the data, so the loop goes on from the bytes already done.
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            detail::ThrowErrno("cannot write " + path + " in the appliance");
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode given at creation is cut by the umask, and an existing file keeps its old one; this
    // sets the exact mode in both cases.
    fchmod(fd, mode);
    close(fd);
}

std::string Appliance::ReadFile(const std::string& path) const {
    const int fd = OpenInRoot(root_, path, O_RDONLY);
    if (fd < 0) detail::ThrowErrno("cannot read " + path + " in the appliance");
    std::string content;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        content.append(chunk, static_cast<std::size_t>(n));
    // Saved because close may change errno before the read error is reported.
    const int error = errno;
    close(fd);
    if (n < 0) {
        errno = error;
        detail::ThrowErrno("cannot read " + path + " in the appliance");
    }
    return content;
}

bool Appliance::Exists(const std::string& path) const {
    // O_NOFOLLOW with O_PATH opens a final symbolic link itself, so a dangling link counts as
    // existing.
    const int fd = OpenInRoot(root_, path, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Walks the path one component at a time: "/a/b" tries "/a", then "/a/b", and ends when find
// returns npos. Components that exist are passed over.
void Appliance::MakeDirectories(const std::string& path, mode_t mode) {
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        const std::string partial = path.substr(0, at);
        if (partial.empty() || Exists(partial)) continue;
        const auto [parent, name] = SplitPath(partial);
        // mkdirat cannot confine its lookup to a root, so the parent is opened through OpenInRoot
        // and only the last name is left to mkdirat.
        const int dir = OpenInRoot(root_, parent, O_PATH | O_DIRECTORY);
        if (dir < 0) detail::ThrowErrno("cannot reach " + parent + " in the appliance");
        const int made = mkdirat(dir, name.c_str(), mode);
        const int error = errno;
        close(dir);
        // EEXIST is accepted because a program inside may create the directory between the check
        // and this call.
        if (made != 0 && error != EEXIST) {
            errno = error;
            detail::ThrowErrno("cannot create " + partial + " in the appliance");
        }
    }
    // Only the last directory gets the exact mode, even when it existed before; parents made on
    // the way keep theirs as cut by the umask.
    const int fd = OpenInRoot(root_, path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fchmod(fd, mode);
        close(fd);
    }
}

void Appliance::Remove(const std::string& path) {
    std::error_code error;
    // A path that does not exist is no error for remove_all, so removing twice succeeds.
    std::filesystem::remove_all(HostPath(path), error);
    if (error) throw SimError("cannot remove " + path + " in the appliance: " + error.message());
}

void Appliance::InstallProgram(const std::string& hostPath, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> files = {{hostPath, path}};
    for (const auto& library : detail::SharedLibraries(hostPath)) {
        // A library already present is left alone, so programs inside that use it keep their copy.
        if (!Exists(library)) files.emplace_back(library, library);
    }
    if (const std::string emulator = detail::ForeignEmulator(hostPath); !emulator.empty()) {
        const std::string installed = EmulatorPath(emulator);
        // The emulator is a host program with libraries of its own, so it goes through the same
        // method; the check spares a second copy for the next foreign program.
        if (!Exists(installed)) InstallProgram(emulator, installed);
    }
    for (const auto& [from, to] : files) {
        MakeDirectories(SplitPath(to).first);
        std::ifstream in(from, std::ios::binary);
        if (!in) throw SimError("cannot read " + from);
        std::ostringstream content;
        content << in.rdbuf();
        WriteFile(to, content.str(), 0755);
    }
}

std::vector<std::string> Appliance::HostProcesses(const std::string& name) const {
    std::error_code error;
    const auto pidNamespace =
        std::filesystem::read_symlink("/proc/" + std::to_string(initPid_) + "/ns/pid", error);
    std::vector<std::string> found;
    if (error) return found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (std::filesystem::read_symlink(entry.path() / "ns" / "pid", error) != pidNamespace) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        if (!name.empty() && (!std::getline(comm, command) || command != name)) continue;
        found.push_back(entry.path().string());
    }
    return found;
}

std::vector<std::string> Appliance::ProgramCommand(const std::string& path) const {
    // Looks at the installed file, so the program must be in the appliance before its command line
    // is asked for.
    const std::string emulator = detail::ForeignEmulator(HostPath(path));
    if (emulator.empty()) return {path};
    return {EmulatorPath(emulator), path};
}

std::vector<LogLine> Appliance::LogLines() {
    const Reply reply = Receive(Send(detail::kMsgLog, {}));
    if (reply.frame.type != detail::kMsgLogLines)
        throw SimError("unexpected answer to a log request");
    // Replies are appended to log_, so each is taken to hold only datagrams not reported before.
    // The caller gets a copy of the whole history.
    for (const auto& datagram : reply.frame.fields) log_.push_back(ParseLogLine(datagram));
    return log_;
}

std::vector<std::string> Appliance::LogMatching(const std::string& fragment) {
    std::vector<std::string> found;
    for (const auto& line : LogLines()) {
        if (line.text.find(fragment) != std::string::npos) found.push_back(line.text);
    }
    return found;
}

std::vector<MtdBufferCall> Appliance::MtdBufferCalls() const {
    std::vector<MtdBufferCall> calls;
    // No record file means that no call was recorded, so the list is empty.
    if (!Exists(detail::kBufferCallRecord)) return calls;
    std::istringstream lines(ReadFile(detail::kBufferCallRecord));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        MtdBufferCall call;
        // A line holds eight numbers: pid, six arguments and the answer. "42 1 0 0 0 0 0 0" is a
        // reserve call by pid 42 that succeeded.
        call.args.resize(6);
        fields >> call.pid;
        for (auto& arg : call.args) fields >> arg;
        fields >> call.error;
        // Tested once after all the reads, since a stream that has failed stays failed: a short
        // line or a word that is no number ends up here.
        if (!fields) throw SimError("unreadable buffer call record: " + line);
        calls.push_back(std::move(call));
    }
    return calls;
}

FlashView& Appliance::Flash() {
    if (!flash_) {
        std::string why = "this appliance has no flash";
        for (const auto& reason : skipReasons_) {
            // rfind with position 0 tests for a prefix, so only the reasons that begin with
            // "flash" are added to the message.
            if (reason.rfind("flash", 0) == 0) why += " (" + reason + ")";
        }
        throw SimError(why);
    }
    return *flash_;
}

}  // namespace kivo::sim
