/*
 * Gives in-process tests a package tree under /var/packages. The first PackageTree of a process
 * puts a tmpfs over /var, which stays mounted; later ones only delete and recreate the directories
 * on it.
 */
#include "private_var.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kivo::test {

namespace {

std::string Link(const char* path) {
    char target[256] = "";
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void PrivateVarOnce() {
    static bool mounted = false;
    if (mounted) return;
    // The same link text means the same mount namespace as process 1. If neither link can be read,
    // both are empty and the process aborts too.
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

PackageTree::PackageTree() {
    PrivateVarOnce();
    std::filesystem::remove_all("/var/packages");
    std::filesystem::create_directories("/var/packages/MailDepot/etc");
    std::filesystem::create_directories("/var/packages/MailDepot/target/etc");
}

PackageTree::~PackageTree() {
    // With an error_code, a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all("/var/packages", ignored);
}

}  // namespace kivo::test
