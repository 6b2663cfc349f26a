// The settings shortcuts read fixed appliance paths ("/etc.defaults/kivoinfo.conf",
// "/bin/get_key_value"). Each case runs in a child process chrooted into a small root on a
// tmpfs (the host's /usr bound read-only for the libraries, its shell bound to /bin/sh), inside
// a mount namespace of its own, so nothing outlives the child and every child starts with empty
// caches.
#include "corelib/settings_shortcuts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "log_capture.h"
#include "private_mounts.h"

namespace {

// Answers with the first line of /answer.<key>, like the real tool prints a value.
constexpr char kGetKeyValue[] =
    "#!/bin/sh\n"
    "IFS= read -r line < \"/answer.$2\" && echo \"$line\"\n";

// The default mode lets a case write just the text, as in {"yes\n"}; an executable has to ask for
// 0755.
struct RootFile {
    std::string content;
    mode_t mode = 0644;
};

// Ends the child with _exit, so it neither runs the exit handlers nor flushes the stdio buffers it
// inherited from the test runner. Status 120 means the setup failed, which sets it apart from the
// 121 of a short write in RunInRoot.
[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    _exit(120);
}

// Called with host paths while the root is built and with paths inside the root once a body runs.
// Opening with "w" truncates, so a second call replaces the old content. The chmod is needed
// because fopen creates files without execute permission and subject to the umask.
void PutFile(const std::string& path, const RootFile& file) {
    FILE* stream = std::fopen(path.c_str(), "w");
    if (stream == nullptr) Fail(path.c_str());
    std::fputs(file.content.c_str(), stream);
    std::fclose(stream);
    chmod(path.c_str(), file.mode);
}

// Needs the privilege to create a mount namespace. The namespace must be made private before the
// first mount, otherwise a shared "/" would pass the new mounts back to the host.
void BuildRootAndEnter(const std::string& root, const std::map<std::string, RootFile>& files) {
    if (unshare(CLONE_NEWNS) != 0) Fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("private");
    if (mount("kivo-root", root.c_str(), "tmpfs", 0, "mode=0755") != 0) Fail("tmpfs");
    const std::string usr = root + "/usr";
    mkdir(usr.c_str(), 0755);
    if (mount("/usr", usr.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Fail("bind /usr");
    // The read-only flag has no effect on the bind call itself, so it takes this second remount.
    mount(nullptr, usr.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    // The link targets are relative, so they resolve below the new root both before and after the
    // chroot.
    symlink("usr/lib", (root + "/lib").c_str());
    symlink("usr/lib64", (root + "/lib64").c_str());
    mkdir((root + "/bin").c_str(), 0755);
    // The shell itself, wherever /bin/sh leads: dash below /usr with the libraries the bound /usr
    // brings, or a static busybox on a board.
    std::error_code error;
    const std::string shell = std::filesystem::canonical("/bin/sh", error).string();
    if (error) Fail("/bin/sh");
    // A file can only be bind-mounted over an existing file, so an empty one serves as the mount
    // point.
    PutFile(root + "/bin/sh", {"", 0755});
    if (mount(shell.c_str(), (root + "/bin/sh").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail("bind /bin/sh");
    }
    mkdir((root + "/etc.defaults").c_str(), 0755);
    // Files come after the directories: /bin and /etc.defaults exist by now, and a path below any
    // other new directory would end in Fail.
    for (const auto& [path, file] : files) PutFile(root + path, file);
    // chroot leaves the working directory outside the new root; the chdir moves it in.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) Fail("chroot");
}

// Runs body in a fresh child inside the root and returns what it returned.
std::string RunInRoot(const std::map<std::string, RootFile>& files,
                      const std::function<std::string()>& body) {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/kivo-root-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return "";
    }
    const std::string root = pattern;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        BuildRootAndEnter(root, files);
        const std::string result = body();
        if (write(fds[1], result.data(), result.size()) != static_cast<ssize_t>(result.size())) {
            _exit(121);
        }
        // Leaving here keeps the child from returning into the test runner and running the
        // remaining tests a second time.
        _exit(0);
    }
    // The parent has to drop its own write end, or the read loop below would never see end of
    // file.
    close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t n;
    // Reading to the end before waitpid avoids a deadlock: a child with more output than the pipe
    // holds would block in write while the parent waited for it.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The tmpfs was mounted only in the child's namespace, so on the host this directory is still
    // empty and rmdir is enough.
    rmdir(root.c_str());
    // The message shows the raw wait status: an exit code of 120 appears as 120 * 256 = 30720.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return output;
}

std::map<std::string, RootFile> WithTool(std::map<std::string, RootFile> files) {
    files["/bin/get_key_value"] = {kGetKeyValue, 0755};
    return files;
}

TEST(SettingsShortcuts, RaidAnswersBeginWithYesIgnoringCase) {
    // " yes" keeps its leading space because the script reads with an empty IFS, so the answer
    // does not begin with "yes". With "" the script's read hits end of file and echo never runs,
    // so the tool prints nothing.
    const struct {
        const char* answer;
        int result;
    } cases[] = {
        {"yes\n", 1}, {"YES\n", 1}, {"Yesterday\n", 1}, {"no\n", 0}, {" yes\n", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto files = WithTool(
            {{"/answer.supportraid", {c.answer}}, {"/answer.supportraidgroup", {c.answer}}});
        EXPECT_EQ(RunInRoot(files,
                            [] {
                                return std::to_string(KVLIBCConfSupportRaid()) +
                                       std::to_string(KVLIBCConfSupportRaidGroup());
                            }),
                  std::to_string(c.result) + std::to_string(c.result));
    }
}

TEST(SettingsShortcuts, RaidAnswersAreAskedOncePerProcess) {
    const auto files =
        WithTool({{"/answer.supportraid", {"yes\n"}}, {"/answer.supportraidgroup", {"no\n"}}});
    EXPECT_EQ(RunInRoot(files,
                        [] {
                            std::string answers = std::to_string(KVLIBCConfSupportRaid()) +
                                                  std::to_string(KVLIBCConfSupportRaidGroup());
                            // Both answers are now the opposite. Asking the tool again would give
                            // "1001" in total; the remembered answers give "1010".
                            PutFile("/answer.supportraid", {"no\n"});
                            PutFile("/answer.supportraidgroup", {"yes\n"});
                            answers += std::to_string(KVLIBCConfSupportRaid()) +
                                       std::to_string(KVLIBCConfSupportRaidGroup());
                            return answers;
                        }),
              "1010");
}

TEST(SettingsShortcuts, AMissingToolAnswersNo) {
    EXPECT_EQ(RunInRoot({}, [] { return std::to_string(KVLIBCConfSupportRaid()); }), "0");
}

TEST(SettingsShortcuts, FactorySettingsReads) {
    const std::map<std::string, RootFile> files = {
        {"/etc.defaults/kivoinfo.conf",
         {"maxdisks=\"12\"\nsupportA=\"YES\"\nsupportB=\"yess\"\nsupportC=\"yesyes\"\n"
          "supportD=\"no\"\n"}},
    };
    EXPECT_EQ(
        RunInRoot(
            files,
            [] {
                std::string answers = std::to_string(KVLIBCConfMaxDisks());
                // Here the whole value must be "yes" in either case: "yess" and "yesyes" give 0,
                // although as RAID answers they would count as yes by their beginning.
                for (const char* key : {"supportA", "supportB", "supportC", "supportD", "absent"}) {
                    answers += " " + std::to_string(KVLIBCConfIsSupported(key));
                }
                return answers;
            }),
        "12 1 0 0 0 0");
    // Without the file: 0, and the failure is logged with the file and the key.
    const std::string missing = RunInRoot({}, [] {
        kivo::test::LogCapture log;
        const int disks = KVLIBCConfMaxDisks();
        return std::to_string(disks) + "|" + log.Dump();
    });
    // The capture lives in the child, so the log travels back through the pipe behind the "0|" of
    // the disk count. The two checks leave the text between the file name and the message open.
    EXPECT_TRUE(missing.starts_with("0|  settings_shortcuts:")) << missing;
    EXPECT_NE(
        missing.find(" Failed to KVLIBCFileGetKeyValue(/etc.defaults/kivoinfo.conf,maxdisks)\n"),
        std::string::npos)
        << missing;
}

}  // namespace
