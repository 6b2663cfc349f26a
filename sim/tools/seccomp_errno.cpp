// seccomp-errno: runs a program with one system call made to fail with a chosen errno, for the
// refusal paths of calls a development kernel does not have (the flash driver's buffer call,
// 405, answers ENOSYS on x86-64 by itself).
//
//   seccomp-errno --errno <NAME|number> [--nr <number>] [--arg0 <value>] -- <program> [args...]
//
// --nr defaults to 405; with --arg0 only calls whose first argument equals the value fail. The
// program is run with the given argument vector, so its argv[0] is as written.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: seccomp-errno --errno <NAME|number> [--nr <number>] [--arg0 <value>] "
                 "-- <program> [args...]\n");
    return 2;
}

std::optional<int> ErrnoValue(const std::string& text) {
    for (int value = 1; value < 4096; ++value) {
        const char* name = strerrorname_np(value);
        if (name != nullptr && text == name) return value;
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value <= 0 || value >= 4096) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> error;
    long number = 405;
    std::optional<unsigned long> arg0;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--errno") {
            error = ErrnoValue(value);
            if (!error) return Usage();
        } else if (option == "--nr") {
            number = std::strtol(value.c_str(), nullptr, 0);
        } else if (option == "--arg0") {
            arg0 = std::strtoul(value.c_str(), nullptr, 0);
        } else {
            return Usage();
        }
    }
    if (!error || i + 1 >= argc) return Usage();
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return 1;
    // The comparison is spelt out: the library's SCMP_A0 macro is a C compound literal, which
    // clang refuses in C++ under -Werror.
    scmp_arg_cmp firstArgument{};
    firstArgument.arg = 0;
    firstArgument.op = SCMP_CMP_EQ;
    firstArgument.datum_a = arg0.value_or(0);
    firstArgument.datum_b = 0;
    const int added = seccomp_rule_add_array(
        filter, SCMP_ACT_ERRNO(static_cast<unsigned>(*error)), static_cast<int>(number),
        arg0 ? 1U : 0U, arg0 ? &firstArgument : nullptr);
    if (added != 0 || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "seccomp-errno: cannot install the filter\n");
        return 1;
    }
    seccomp_release(filter);
    execv(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "seccomp-errno: cannot run %s: %s\n", argv[i + 1], std::strerror(errno));
    return 127;
}
