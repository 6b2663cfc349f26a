// Key-value edits side by side with what they are measured against, in alternating rounds:
//
//  1. setting one key of a 2,000-line settings file against the bare durable rewrite of the
//     same new content (temporary file, fsync, rename, fsync of the directory);
//  2. setting a key that occurs 100,000 times in a 200,000-line file against setting a key that
//     occurs once in the same file (both files are put back before every round, untimed).
//
// The files live in KIVO_BENCH_DIR (a directory on the file system to measure), else in a new
// directory under /tmp. Each comparison ends with the ratio of its medians.
//
//   build/default/bench/corelib/corelib_keyvalue_compare [--rounds N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "corelib/keyvalue_file.h"
#include "side_by_side.h"

namespace {

using kivo::bench::Side;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "keyvalue_compare: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Writes the content durably (so that no write-back of it is left to slow the next edit).
void PutBack(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fsync(fd) != 0 || close(fd) != 0) {
        Die("cannot write " + path);
    }
}

// The floor of a durable edit: the finished content written to a temporary file, synced and
// renamed, and the rename made durable by a sync of the directory.
void BareRewrite(const std::string& path, const std::string& content) {
    std::string name = path + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(name.c_str(), path.c_str()) != 0) {
        Die("bare rewrite of " + path);
    }
    const int directory = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
    if (directory < 0 || fsync(directory) != 0) Die("sync of the directory");
    close(directory);
}

template <typename F>
double Microseconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

void SetKey(const std::string& path, const char* key, const char* value) {
    if (KVLIBCFileSetKeyValue(path.c_str(), key, value, kKeyValueQuotedFormat) != 1) {
        Die(std::string("KVLIBCFileSetKeyValue of ") + key);
    }
}

void SettingsEditAgainstBareRewrite(const std::string& dir, int rounds) {
    std::string content;
    for (int i = 0; i < 2000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "setting_%04d=\"value %04d\"\n", i, i);
        content += line;
    }
    // The two contents an edit alternates between (values of equal length).
    const char* values[2] = {"edited A", "edited B"};
    std::string edited[2];
    for (int i = 0; i < 2; ++i) {
        edited[i] = content;
        const std::string old = "setting_1000=\"value 1000\"";
        edited[i].replace(edited[i].find(old), old.size(),
                          std::string("setting_1000=\"") + values[i] + "\"");
    }
    const std::string setPath = dir + "/set/kivoinfo.conf";
    const std::string barePath = dir + "/bare/kivoinfo.conf";
    std::filesystem::create_directories(dir + "/set");
    std::filesystem::create_directories(dir + "/bare");
    PutBack(setPath, content);
    PutBack(barePath, content);

    Side set{"KVLIBCFileSetKeyValue", {}};
    Side bare{"bare rewrite", {}};
    int setCount = 0;
    int bareCount = 0;
    kivo::bench::Alternate(
        rounds, set,
        [&] { return Microseconds([&] { SetKey(setPath, "setting_1000", values[setCount++ % 2]); }); },
        bare, [&] { return Microseconds([&] { BareRewrite(barePath, edited[bareCount++ % 2]); }); });
    std::printf("setting one key of a 2,000-line settings file, against the bare durable rewrite\n");
    kivo::bench::PrintSides("us", set, bare);
    kivo::bench::PrintRatio(set, bare);
}

void DuplicateKeyAgainstUniqueKey(const std::string& dir, int rounds) {
    // 200,000 lines: the duplicated key on every second line, the unique key once in the middle.
    std::string content;
    content.reserve(200000 * 28);
    for (int i = 0; i < 100000; ++i) {
        char line[96];
        if (i == 50000) {
            std::snprintf(line, sizeof line, "unique_key=\"value %06d\"\n", i);
        } else {
            std::snprintf(line, sizeof line, "setting_%06d=\"value %06d\"\n", i, i);
        }
        content += line;
        std::snprintf(line, sizeof line, "repeated_key=\"value %06d\"\n", i);
        content += line;
    }
    const std::string duplicatePath = dir + "/duplicate/settings.conf";
    const std::string uniquePath = dir + "/unique/settings.conf";
    std::filesystem::create_directories(dir + "/duplicate");
    std::filesystem::create_directories(dir + "/unique");

    Side duplicate{"key on 100,000 lines", {}};
    Side unique{"key on 1 line", {}};
    kivo::bench::Alternate(
        rounds, duplicate,
        [&] {
            PutBack(duplicatePath, content);
            return Microseconds([&] { SetKey(duplicatePath, "repeated_key", "new value"); });
        },
        unique,
        [&] {
            PutBack(uniquePath, content);
            return Microseconds([&] { SetKey(uniquePath, "unique_key", "new value"); });
        });
    std::printf("setting a key in a 200,000-line file (%zu bytes)\n", content.size());
    kivo::bench::PrintSides("us", duplicate, unique);
    kivo::bench::PrintRatio(duplicate, unique);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    const char* base = std::getenv("KIVO_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kivo-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
    const std::string dir = pattern;
    SettingsEditAgainstBareRewrite(dir, rounds * 5);
    std::printf("\n");
    DuplicateKeyAgainstUniqueKey(dir, rounds);
    std::filesystem::remove_all(dir);
    return 0;
}
