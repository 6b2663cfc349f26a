// The appliance kernel's buffer call, answered for the appliance's processes (internal to sim/):
// reserve (1) and release (0) succeed; any other request, or a call whose other arguments are
// not all 0, fails with EINVAL. Every answer is recorded in /.sim/mtd-buffer.calls as
// "<pid> <six arguments> <errno>".
#pragma once

namespace kivo::sim::detail {

inline constexpr char kBufferCallRecord[] = "/.sim/mtd-buffer.calls";

// Hands every buffer call of the calling process and of the processes it starts from now on to
// the returned listener (seccomp user notification). Throws SimError.
int SuperviseBufferCall();

// Answers one pending call (when the listener is readable). The record path is resolved in the
// caller's root.
void AnswerBufferCall(int listener);

}  // namespace kivo::sim::detail
