/*
 * Turns one system call into a notification that a supervising process answers. The filter is
 * loaded first and yields a listener; each later answer takes one call from it, judges the
 * arguments, appends a record line and sends the verdict back. The calling program stays blocked
 * until the reply, so its record line is written before the call returns.
 */
#include "sim/kernel_calls.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/appliance_kernel.h"
#include "sim/call_filter.h"
#include "sim/host_util.h"

namespace kivo::sim::detail {

// A program may stack its own filter on top (seccomp-errno): an errno answer of that one takes
// precedence over the notification.
int SuperviseBufferCall() {
    CallAnswer answer;
    answer.number = kKivoMtdBufferSyscall;
    answer.everyArchitecture = true;
    answer.action = SECCOMP_RET_USER_NOTIF;
    const int listener = LoadCallFilter(answer);
    if (listener < 0) ThrowErrno("cannot supervise the flash driver's buffer call");
    // A program executed from here must not inherit the descriptor its own calls are answered
    // through.
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    return listener;
}

void AnswerBufferCall(int listener) {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    // The running kernel's structures may be larger than those of the headers, so the larger size
    // counts. The vector zero-fills the buffer, which the receiving ioctl demands.
    std::vector<char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* notification = reinterpret_cast<seccomp_notif*>(request.data());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) return;  // caller gone
    const auto& args = notification->data.args;
    const bool known = args[0] == kKivoMtdBufferReserve || args[0] == kKivoMtdBufferRelease;
    // Covers the five arguments after the request: 1,0,0,0,0,0 gives 0, while 1,0,0,0,0,7 gives
    // EINVAL.
    const bool unusedZero =
        std::all_of(args + 1, args + 6, [](std::uint64_t a) { return a == 0; });
    const int error = known && unusedZero ? 0 : EINVAL;
    std::ostringstream line;
    line << notification->pid;
    for (const auto arg : args) line << ' ' << arg;
    line << ' ' << error << '\n';
    std::ofstream(kBufferCallRecord, std::ios::app) << line.str();
    auto* reply = reinterpret_cast<seccomp_notif_resp*>(response.data());
    reply->id = notification->id;
    reply->val = 0;
    // The kernel expects a negated errno here; with 0, the caller gets val as its result.
    reply->error = -error;
    reply->flags = 0;
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, reply);
}

}  // namespace kivo::sim::detail
