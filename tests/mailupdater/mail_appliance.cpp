#include "mail_appliance.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kivo::test {

namespace {

std::string Link(const char* path) {
    char target[256] = "";
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// /var/packages exists only on the appliance. The test process already runs in its own mount
// namespace; a tmpfs over /var there gives the package tree a home without touching the host.
void PrivateVarOnce() {
    static bool mounted = false;
    if (mounted) return;
    if (Link("/proc/self/ns/mnt") == Link("/proc/1/ns/mnt")) {
        std::fprintf(stderr, "refusing to mount over /var outside a private mount namespace\n");
        std::abort();
    }
    if (mount("mail-test", "/var", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        std::perror("mount tmpfs on /var");
        std::abort();
    }
    mounted = true;
}

}  // namespace

MailAppliance::MailAppliance() : syslog_((PrivateVarOnce(), "/dev/log")) {
    std::filesystem::remove_all("/var/packages");
    MakeDirectories("/var/packages/MailDepot/etc");
    MakeDirectories("/var/packages/MailDepot/target/etc");
}

MailAppliance::~MailAppliance() {
    std::error_code ignored;
    std::filesystem::remove_all("/var/packages", ignored);
}

std::string MailAppliance::Path(const std::string& appliancePath) const {
    return appliancePath;
}

ProgramResult MailAppliance::Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mailupdater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(MAILUPDATER_BINARY, argv);
}

ProgramResult MailAppliance::RunTraced(const std::vector<std::string>& straceOptions,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"strace", "-qq"};
    argv.insert(argv.end(), straceOptions.begin(), straceOptions.end());
    argv.push_back(MAILUPDATER_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/strace", argv);
}

std::vector<std::string> MailAppliance::Syslog() {
    return syslog_.Drain();
}

}  // namespace kivo::test
