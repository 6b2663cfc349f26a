// Database-file costs against their floor: 100,000 puts and then 100,000 gets through
// KVLIBCBdbSet and KVLIBCBdbGet (values enciphered and deciphered, room reserved before puts)
// against the same puts and gets made directly through the Berkeley DB 1.85 dbopen interface,
// on files in the same directory. The files live in KIVO_BENCH_DIR (a directory on the file
// system to measure), else in a new directory under /tmp.
//
//   build/default/bench/corelib/corelib_database_bench --benchmark_repetitions=5
//
// The "ratio" counters are the wrapper's median time over the bare calls' median time; both run
// in turn in every iteration, so the load of a shared machine falls on both alike. "cpu_ratio"
// compares the processor time the two spent, which a busy machine disturbs less.
#include <benchmark/benchmark.h>
#include <db_185.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/database_file.h"

namespace {

constexpr int kRecords = 100000;

struct Record {
    std::string key;  // NUL included, as the system's callers store text keys
    std::string value;
};

// Keys in shuffled order (as caches are filled from /etc/passwd and the like), values of a
// cache's usual size.
std::vector<Record> MakeRecords() {
    std::vector<Record> records(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "user%06d", (i * 7919) % kRecords);
        char value[96];
        std::snprintf(value, sizeof value, "%d:100:User number %d:/volume1/homes/user%06d:/bin/sh",
                      1000 + i, i, i);
        records[static_cast<size_t>(i)] = {std::string(key) + '\0', value};
    }
    return records;
}

const std::vector<Record>& Records() {
    static const std::vector<Record> records = MakeRecords();
    return records;
}

class BenchDir {
  public:
    BenchDir() {
        const char* base = std::getenv("KIVO_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kivo-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    ~BenchDir() { std::filesystem::remove_all(dir_); }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    [[nodiscard]] std::string Path(const char* name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

bool WrapperPuts(const std::string& path) {
    std::filesystem::remove(path);
    KIVOBDB* db = KVLIBCBdbOpen(path.c_str(), O_RDWR | O_CREAT, 0);
    if (db == nullptr) return false;
    bool ok = true;
    for (const Record& r : Records()) {
        ok =
            ok && KVLIBCBdbSet(db, r.key.data(), r.key.size(), r.value.data(), r.value.size()) == 0;
    }
    return KVLIBCBdbClose(db) == 0 && ok;
}

bool BarePuts(const std::string& path) {
    std::filesystem::remove(path);
    DB* db = dbopen(path.c_str(), O_RDWR | O_CREAT, 0666, DB_BTREE, nullptr);
    if (db == nullptr) return false;
    bool ok = true;
    for (const Record& r : Records()) {
        DBT key{const_cast<char*>(r.key.data()), r.key.size()};
        const DBT data{const_cast<char*>(r.value.data()), r.value.size()};
        ok = ok && db->put(db, &key, &data, 0) == 0;
    }
    return db->close(db) == 0 && ok;
}

bool WrapperGets(const std::string& path) {
    KIVOBDB* db = KVLIBCBdbOpen(path.c_str(), O_RDWR, 0);
    if (db == nullptr) return false;
    void* buffer = nullptr;
    size_t size = 0;
    bool ok = true;
    for (const Record& r : Records()) {
        ok = ok && KVLIBCBdbGet(db, r.key.data(), r.key.size(), &buffer, &size) == 0 &&
             size == r.value.size();
    }
    std::free(buffer);
    return KVLIBCBdbClose(db) == 0 && ok;
}

bool BareGets(const std::string& path) {
    DB* db = dbopen(path.c_str(), O_RDWR, 0666, DB_BTREE, nullptr);
    if (db == nullptr) return false;
    bool ok = true;
    for (const Record& r : Records()) {
        DBT key{const_cast<char*>(r.key.data()), r.key.size()};
        DBT data{};
        ok = ok && db->get(db, &key, &data, 0) == 0 && data.size == r.value.size();
        benchmark::DoNotOptimize(data.data);
    }
    return db->close(db) == 0 && ok;
}

double CpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

template <typename Wrapper, typename Bare>
void Compare(benchmark::State& state, Wrapper wrapper, Bare bare, bool prepare) {
    BenchDir dir;
    const std::string wrapperFile = dir.Path("wrapper.db");
    const std::string bareFile = dir.Path("bare.db");
    if (prepare && (!WrapperPuts(wrapperFile) || !BarePuts(bareFile))) {
        state.SkipWithError("preparing the files failed");
        return;
    }
    std::vector<double> wrapperTimes;
    std::vector<double> bareTimes;
    std::vector<double> wrapperCpu;
    std::vector<double> bareCpu;
    for (auto _ : state) {
        const double cpuStart = CpuMs();
        const auto start = std::chrono::steady_clock::now();
        const bool wrapped = wrapper(wrapperFile);
        const auto middle = std::chrono::steady_clock::now();
        const double cpuMiddle = CpuMs();
        const bool direct = bare(bareFile);
        const auto end = std::chrono::steady_clock::now();
        const double cpuEnd = CpuMs();
        wrapperCpu.push_back(cpuMiddle - cpuStart);
        bareCpu.push_back(cpuEnd - cpuMiddle);
        if (!wrapped || !direct) {
            state.SkipWithError("a run failed");
            break;
        }
        wrapperTimes.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        bareTimes.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    const double wrapperMedian = Median(wrapperTimes);
    const double bareMedian = Median(bareTimes);
    state.counters["wrapper_ms"] = wrapperMedian;
    state.counters["bare_ms"] = bareMedian;
    state.counters["ratio"] = bareMedian > 0 ? wrapperMedian / bareMedian : 0;
    const double bareCpuMedian = Median(bareCpu);
    state.counters["cpu_ratio"] = bareCpuMedian > 0 ? Median(wrapperCpu) / bareCpuMedian : 0;
}

void BM_SetVersusBarePut(benchmark::State& state) {
    Compare(state, WrapperPuts, BarePuts, false);
}

void BM_GetVersusBareGet(benchmark::State& state) {
    Compare(state, WrapperGets, BareGets, true);
}

BENCHMARK(BM_SetVersusBarePut)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_GetVersusBareGet)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
