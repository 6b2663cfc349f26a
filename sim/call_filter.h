// Seccomp filters for one system call by number. Calls of every other architecture are allowed
// (a filter must never kill the host's own programs, such as a 64-bit shell started by a 32-bit
// test). The flash driver's buffer call of a development build is no system call of any
// architecture a development host runs (x86-64 and its i386 programs), so that one number can be
// matched on every architecture.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo::sim {

struct CallAnswer {
    long number = 0;
    bool everyArchitecture = false;        // else only calls of this program's architecture
    std::uint32_t action = 0;              // SECCOMP_RET_... for the matching calls
    std::optional<std::uint64_t> arg0;     // only calls whose first argument is this
    // Calls whose second to sixth arguments are not all 0 fail with EINVAL instead, so that a
    // caller that leaves arguments to chance shows.
    bool strictArguments = false;
};

// Installs the filter on the calling thread, allowing every other call. With SECCOMP_RET_USER_NOTIF
// the result is the listener descriptor; else 0. -1 with errno on failure (no filter installed).
// Needs no_new_privs or CAP_SYS_ADMIN in the caller's user namespace.
int LoadCallFilter(const CallAnswer& answer);

// Whether seccomp filters can be installed here (qemu-user, for one, has no seccomp). Tries in a
// short-lived child, so the caller is not filtered.
bool SeccompAvailable();

}  // namespace kivo::sim
