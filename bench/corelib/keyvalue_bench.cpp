// Key-value file costs beside their floor: setting one key of a 2,000-line settings file and
// writing the same new content straight to a temporary file, fsync, rename and fsync of the
// directory (what makes a rewrite durable); reading the last key and reading the whole file in
// one go. The side-by-side comparison with its ratio is corelib_keyvalue_compare. The files live
// in KIVO_BENCH_DIR (a directory on the file system to measure), else in a new directory under
// /tmp.
//
//   build/default/bench/corelib/corelib_keyvalue_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corelib/keyvalue_file.h"

namespace {

constexpr int kLines = 2000;
constexpr char kEditedKey[] = "setting_1000";
constexpr char kLastKey[] = "setting_1999";

class BenchFile {
  public:
    BenchFile() {
        const char* base = std::getenv("KIVO_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kivo-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        path_ = dir_ + "/kivoinfo.conf";
        for (int i = 0; i < kLines; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "setting_%04d=\"value %04d\"\n", i, i);
            content_ += line;
        }
        Write(path_, content_);
    }
    ~BenchFile() { std::filesystem::remove_all(dir_); }
    BenchFile(const BenchFile&) = delete;
    BenchFile& operator=(const BenchFile&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] const std::string& content() const { return content_; }

  private:
    static void Write(const std::string& path, const std::string& content) {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) std::abort();
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    std::string dir_;
    std::string path_;
    std::string content_;
};

// Two values of equal length, so every edit writes a file of the same size.
const char* AlternateValue(int64_t iteration) {
    return iteration % 2 == 0 ? "edited A" : "edited B";
}

void BM_SetKeyValue(benchmark::State& state) {
    BenchFile file;
    int64_t iteration = 0;
    for (auto _ : state) {
        if (KVLIBCFileSetKeyValue(file.path().c_str(), kEditedKey, AlternateValue(iteration++),
                                  kKeyValueQuotedFormat) != 1) {
            state.SkipWithError("KVLIBCFileSetKeyValue failed");
            break;
        }
    }
}

// The two contents a bare rewrite alternates between: the file after each edit.
struct EditedContents {
    explicit EditedContents(const BenchFile& file) {
        for (int i = 0; i < 2; ++i) {
            content[i] = file.content();
            const std::string old = std::string(kEditedKey) + "=\"value 1000\"";
            content[i].replace(content[i].find(old), old.size(),
                               std::string(kEditedKey) + "=\"" + AlternateValue(i) + "\"");
        }
    }
    std::string content[2];
};

// The floor: the finished content written directly to a temporary file, synced and renamed,
// and the rename made durable by a sync of the directory.
bool BareRewrite(const std::string& path, const std::string& content) {
    std::string name = path + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(name.c_str(), path.c_str()) != 0) {
        return false;
    }
    const int directory = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
    const bool synced = directory >= 0 && fsync(directory) == 0;
    if (directory >= 0) close(directory);
    return synced;
}

void BM_BareRewrite(benchmark::State& state) {
    BenchFile file;
    const EditedContents edited(file);
    int64_t iteration = 0;
    for (auto _ : state) {
        if (!BareRewrite(file.path(), edited.content[iteration++ % 2])) {
            state.SkipWithError("bare rewrite failed");
            break;
        }
    }
}

void BM_GetKeyValue(benchmark::State& state) {
    BenchFile file;
    char value[64];
    for (auto _ : state) {
        if (KVLIBCFileGetKeyValue(file.path().c_str(), kLastKey, value, sizeof value, 0) <= 0) {
            state.SkipWithError("KVLIBCFileGetKeyValue failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

// The floor: the whole file read in one go.
void BM_PlainRead(benchmark::State& state) {
    BenchFile file;
    std::string buffer(file.content().size() + 1, '\0');
    for (auto _ : state) {
        const int fd = open(file.path().c_str(), O_RDONLY);
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        close(fd);
        if (n != static_cast<ssize_t>(file.content().size())) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

BENCHMARK(BM_SetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
