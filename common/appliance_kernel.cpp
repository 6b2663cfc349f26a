#include "common/appliance_kernel.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int KIVOIsApplianceKernel() {
    struct stat status {};
    return stat(kKernelHardwareVersion, &status) == 0 ? 1 : 0;
}

long KIVOMtdBufferCall(long request) {
    if (KIVOIsApplianceKernel() == 0) {
        errno = ENOSYS;
        return -1;
    }
    // Every argument is given: syscall() passes six words whatever the call takes, and those not
    // given would be whatever the stack holds.
    constexpr long kUnused = 0;
    return syscall(kKivoMtdBufferSyscall, request, kUnused, kUnused, kUnused, kUnused, kUnused);
}
