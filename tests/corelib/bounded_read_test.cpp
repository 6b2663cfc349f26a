// The readers of key-value and sectioned files hold a line (or a block of lines), never the whole
// file: a huge file costs them time, not memory; a line without end fails once it passes the
// bound; and a FIFO or a device (or a link to one) is refused at once instead of blocking or
// being read for ever. Each case runs in a child process, which measures its own peak
// resident memory around the one call (and, outside the sanitizer build, runs under an address
// space limit, so that a reader without a bound fails here instead of exhausting the machine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"
#include "file_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef KIVO_TEST_ADDRESS_SANITIZER
// The sanitizer keeps freed memory in quarantine (256 MiB by default), where a reader's freed
// per-line strings would pile up and count as held; a small quarantine keeps the measure about
// the reader.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=1";
}
#endif

namespace {

constexpr long long kMiB = 1024 * 1024;
// A reader may hold a block of lines and one line of up to 4 MiB; anything near the size of the
// file (or of the address space limit) means it held the input.
constexpr long long kHugeFileBytes = 48 * kMiB;
constexpr long long kPeakLimitOnHugeFile = 8 * kMiB;
constexpr long long kPeakLimitOnEndlessInput = 16 * kMiB;

struct Reader {
    const char* name;
    std::function<int(const char* path)> read;
    int onHugeFile;  // the result on the huge file, which ends with what the reader looks for
};

const Reader kReaders[] = {
    {"KVLIBCFileGetKeyValue",
     [](const char* path) {
         char value[64];
         return KVLIBCFileGetKeyValue(path, "wanted", value, sizeof value, 0);
     },
     4},
    {"KVLIBCFileGetLine",
     [](const char* path) {
         char line[64];
         return KVLIBCFileGetLine(path, "wanted=", line, sizeof line, 0);
     },
     11},
    {"KVLIBCFileGetKeys",
     [](const char* path) {
         kivo::SzListOwner wanted(KVLIBCSzListAlloc(0));
         kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
         if (KVLIBCSzListPush(wanted.address(), "wanted") < 0) return -2;
         return KVLIBCFileGetKeys(path, wanted.get(), hash.address(), "=");
     },
     1},
    {"KVLIBCFileEnumSection",
     [](const char* path) {
         kivo::SzListOwner list(KVLIBCSzListAlloc(0));
         return KVLIBCFileEnumSection(path, list.address());
     },
     1},
    {"KVLIBCFileGetSection",
     [](const char* path) {
         kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
         return KVLIBCFileGetSection(path, "section", hash.address());
     },
     2},
    {"KVLIBCFileGetSectionValue",
     [](const char* path) {
         char value[64];
         return KVLIBCFileGetSectionValue(path, "section", "k", value, sizeof value);
     },
     0},
};

long long StatusValueKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::atoll(line.c_str() + std::strlen(field));
    }
    return -1;
}

struct Outcome {
    int result = -99;
    int code = -1;
    long long peakGrowth = -1;  // bytes of resident memory the call added at its peak
    bool finished = false;      // false: still running at the deadline (it was waiting)
};

// Runs the reader on the path in a child process and reports what it did.
Outcome RunInChild(const Reader& reader, const std::string& path) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
#ifndef KIVO_TEST_ADDRESS_SANITIZER
        const rlimit limit{static_cast<rlim_t>(StatusValueKiB("VmSize:") * 1024 + 512 * kMiB),
                           RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
#endif
        // Writing 5 resets the peak to what is resident now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long long before = StatusValueKiB("VmRSS:");
        Outcome outcome;
        outcome.result = reader.read(path.c_str());
        outcome.code = KVLIBCErrorCode();
        outcome.peakGrowth = (StatusValueKiB("VmHWM:") - before) * 1024;
        outcome.finished = true;
        (void)!write(ends[1], &outcome, sizeof outcome);
        _exit(0);
    }
    close(ends[1]);
    // A reader that waits on a FIFO would never answer; the deadline is generous for a loaded
    // machine and for an emulator (under qemu-user the huge file takes tens of seconds), the
    // answer natively takes milliseconds.
    Outcome outcome;
    pollfd ready{ends[0], POLLIN, 0};
    if (poll(&ready, 1, 180000) == 1) {
        (void)!read(ends[0], &outcome, sizeof outcome);
    } else {
        kill(child, SIGKILL);
    }
    close(ends[0]);
    waitpid(child, nullptr, 0);
    return outcome;
}

class BoundedRead : public kivo::test::FileTest {};

TEST_F(BoundedRead, AHugeFileCostsTimeNotMemory) {
    {
        FILE* file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        for (long long written = 0; written < kHugeFileBytes;) {
            written += std::fprintf(file, "filler_%09lld=\"some value of the filler\"\n", written);
        }
        std::fputs("[section]\nk=v\nwanted=yes\n", file);
        ASSERT_EQ(std::fclose(file), 0);
    }
    for (const auto& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        const Outcome outcome = RunInChild(reader, path_);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.result, reader.onHugeFile);
        EXPECT_LT(outcome.peakGrowth, kPeakLimitOnHugeFile) << "the reader held the file";
    }
}

TEST_F(BoundedRead, ALineWithoutEndFailsAtTheLineBound) {
    // A sparse file: 64 MiB of zero bytes and no newline, at no cost on disk.
    {
        const kivo::Fd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 64 * kMiB), 0);
    }
    for (const auto& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        const Outcome outcome = RunInChild(reader, path_);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.result, -1);
        // The section value reader reports the section it could not read.
        EXPECT_EQ(outcome.code, std::string(reader.name) == "KVLIBCFileGetSectionValue"
                                    ? ERR_SECTION_NOT_FOUND
                                    : ERR_READ_FAILED);
        EXPECT_LT(outcome.peakGrowth, kPeakLimitOnEndlessInput) << "the reader had no bound";
    }
}

// What someone may leave where a settings file should be: a FIFO (reading it would wait for a
// writer, or read what one sends), an endless device, a link to one. None is read.
TEST_F(BoundedRead, FifosAndDevicesAreRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/fifo";
    const std::string deviceLink = dir_ + "/device link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", deviceLink.c_str()), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), deviceLink}) {
        for (const auto& reader : kReaders) {
            SCOPED_TRACE(path + ": " + reader.name);
            const Outcome outcome = RunInChild(reader, path);
            ASSERT_TRUE(outcome.finished) << "the reader waited";
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(outcome.code, std::string(reader.name) == "KVLIBCFileGetSectionValue"
                                        ? ERR_SECTION_NOT_FOUND
                                        : ERR_OPEN_FAILED);
        }
    }
}

}  // namespace
