/* Starts a command (the emulator of a build for another machine) with settimeofday blocked
 * (EPERM) for it and everything it starts. The tests that reach the kernel's time zone block it
 * themselves with a seccomp filter; under qemu-user they cannot, as the emulator has no seccomp,
 * so this host program installs the filter around the emulator. A test still checks that the
 * block holds before it runs.
 *
 *   kivo-zone-guard <program> [argument ...]
 */
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: kivo-zone-guard <program> [argument ...]\n");
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    /* The x86 kernels run both x86 ABIs: the filter covers both, and kills neither. */
    if (filter != NULL && seccomp_arch_native() == SCMP_ARCH_X86_64 &&
        seccomp_arch_add(filter, SCMP_ARCH_X86) != 0) {
        seccomp_release(filter);
        filter = NULL;
    }
    if (filter == NULL ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(settimeofday), 0) != 0 ||
        seccomp_load(filter) != 0) {
        fprintf(stderr, "kivo-zone-guard: cannot block settimeofday\n");
        return 126;
    }
    seccomp_release(filter);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "kivo-zone-guard: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
