// Seccomp in tests: qemu-user, which runs the big-endian unit tests, has none.
#pragma once

#include <string>

namespace kivo::test {

// Why a test that installs seccomp filters cannot run here, or "" when it can. Only a build whose
// tests run under an emulator may skip: natively, a filter that cannot be loaded is a failure of
// the test itself.
std::string SeccompSkipReason();

}  // namespace kivo::test
