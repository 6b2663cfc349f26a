/*
 * Returns a skip reason only in emulator builds that find seccomp unavailable at run time.
 */
#include "seccomp_support.h"

#include "sim/call_filter.h"

namespace kivo::test {

std::string SeccompSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    if (!kivo::sim::SeccompAvailable()) {
        return "no seccomp under the emulator (" KIVO_TEST_EMULATOR ")";
    }
#endif
    return "";
}

}  // namespace kivo::test
