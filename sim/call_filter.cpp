/*
 * Turns a CallAnswer into a classic BPF program and installs it on the calling thread as a seccomp
 * filter. Program lines up word comparisons over seccomp_data, ProgramBuilder records each as a
 * jump with an open end, and Finish closes the jumps once the final returns have their places.
 * LoadCallFilter hands the result to the kernel. SeccompAvailable takes the same path in a forked
 * child, because an installed filter stays with its thread for good.
 */
#include "sim/call_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

namespace kivo::sim {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_I386;
#elif defined(__s390x__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_S390X;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_PPC;
#else
#error "the audit architecture of this target is missing here"
#endif

constexpr std::uint32_t kArgsOffset = offsetof(seccomp_data, args);

// Offsets of the low and high 32-bit words of argument i in seccomp_data.
constexpr std::uint32_t LowWord(int i) {
    // BPF loads 32-bit words, so a 64-bit argument needs two tests. With args at offset 16,
    // argument 1 starts at 24: its low word is at 24 and its high word at 28 on a little-endian
    // host, the other way round on a big-endian one.
    return kArgsOffset + 8 * static_cast<std::uint32_t>(i) +
           (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}
constexpr std::uint32_t HighWord(int i) {
    return kArgsOffset + 8 * static_cast<std::uint32_t>(i) +
           (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0);
}

sock_filter Load(std::uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
sock_filter Return(std::uint32_t action) {
    return BPF_STMT(BPF_RET | BPF_K, action);
}

// Builds the program front to back; a failed test jumps to the final "allow" or to the EINVAL
// answer, whose places are known only at the end.
class ProgramBuilder {
  public:
    enum class Target { kAllow, kInvalid };

    void Emit(sock_filter instruction) { program_.push_back(instruction); }
    // Goes on when the word at the offset equals the value, else jumps to the target.
    void Require(std::uint32_t offset, std::uint32_t value, Target otherwise) {
        Emit(Load(offset));
        // Taken between the two Emit calls, so size() is the index of the jump itself and not of
        // the load before it.
        jumps_.push_back({program_.size(), otherwise});
        // A match falls through to the next instruction; the second 0 is only a placeholder that
        // Finish overwrites.
        Emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    }
    void Place(Target target) { places_[static_cast<int>(target)] = program_.size(); }

    std::vector<sock_filter> Finish() {
        for (const auto& [at, target] : jumps_) {
            // BPF counts a jump from the instruction after it, hence the -1: a jump at 1 to place
            // 5 gets 3. The field has 8 bits, so a distance may not exceed 255; the longest
            // program built here has 31 instructions.
            program_[at].jf = static_cast<std::uint8_t>(places_[static_cast<int>(target)] - at - 1);
        }
        return program_;
    }

  private:
    std::vector<sock_filter> program_;
    std::vector<std::pair<std::size_t, Target>> jumps_;
    std::size_t places_[2] = {0, 0};
};

std::vector<sock_filter> Program(const CallAnswer& answer) {
    using Target = ProgramBuilder::Target;
    ProgramBuilder builder;
    // Call numbers mean different calls on different architectures, so this test comes before the
    // number is looked at.
    if (!answer.everyArchitecture) {
        builder.Require(offsetof(seccomp_data, arch), kNativeArchitecture, Target::kAllow);
    }
    builder.Require(offsetof(seccomp_data, nr), static_cast<std::uint32_t>(answer.number),
                    Target::kAllow);
    if (answer.arg0) {
        builder.Require(LowWord(0), static_cast<std::uint32_t>(*answer.arg0), Target::kAllow);
        builder.Require(HighWord(0), static_cast<std::uint32_t>(*answer.arg0 >> 32),
                        Target::kAllow);
    }
    // These tests follow those of number and first argument, so a call that is not meant by the
    // answer is allowed whatever its other arguments hold.
    if (answer.strictArguments) {
        for (int i = 1; i < 6; ++i) {
            builder.Require(LowWord(i), 0, Target::kInvalid);
            builder.Require(HighWord(i), 0, Target::kInvalid);
        }
    }
    builder.Emit(Return(answer.action));
    if (answer.strictArguments) {
        // Only the strict tests jump here, so without them the place stays unset and unused.
        builder.Place(Target::kInvalid);
        builder.Emit(Return(SECCOMP_RET_ERRNO | EINVAL));
    }
    builder.Place(Target::kAllow);
    builder.Emit(Return(SECCOMP_RET_ALLOW));
    return builder.Finish();
}

}  // namespace

int LoadCallFilter(const CallAnswer& answer) {
    std::vector<sock_filter> program = Program(answer);
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(program.size());
    // Only a pointer is passed: program must outlive the system call.
    fprog.filter = program.data();
    const bool notify = answer.action == SECCOMP_RET_USER_NOTIF;
    const unsigned flags = notify ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
    if (result < 0) return -1;
    return notify ? static_cast<int>(result) : 0;
}

bool SeccompAvailable() {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Lets an unprivileged process install a filter. It cannot be undone, one more reason to
        // do it in the child.
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        CallAnswer probe;
        probe.number = -2;  // no call has it
        probe.action = SECCOMP_RET_ERRNO | EPERM;
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(LoadCallFilter(probe) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kivo::sim
