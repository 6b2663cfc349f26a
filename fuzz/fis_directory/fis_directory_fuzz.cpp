// Fuzzes the reading of a FIS directory and what the planning derives from it. The input is the
// content of the directory's flash partition. Checks the counting and the copying read against
// the records themselves (every record up to the first erased one, a buffer one record short
// refused), the name lookups, and the planning of a normal board's patch table with images a
// block larger than the data the records give: it may refuse, but a directory it accepts has no
// two records sharing a byte, and a resize plan it runs moves blocks between partitions without
// making any, leaves no partition short, moves no fixed partition and leaves no two partitions
// sharing a byte.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/log.h"
#include "flash/mtd_device.h"
#include "flash/partition_model.h"
#include "flash/patch_plan.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::Check;

constexpr std::size_t kMaximumInput = 64 * kFisRecordSize;
constexpr std::uint32_t kEraseBlock = 0x10000;

// The records before the first erased one; -1 when the data ends before one.
int ExpectedCount(std::string_view bytes) {
    for (std::size_t offset = 0; offset + kFisRecordSize <= bytes.size();
         offset += kFisRecordSize) {
        if (static_cast<unsigned char>(bytes[offset]) == 0xFF) {
            return static_cast<int>(offset / kFisRecordSize);
        }
    }
    return -1;
}

void CheckLookups(const std::vector<KIVO_FIS_RECORD>& records) {
    const int count = static_cast<int>(records.size());
    for (int i = 0; i < count; ++i) {
        const std::string name(FisRecordName(records[static_cast<std::size_t>(i)]));
        Check(name.size() <= kFisNameSize, "a record name holds at most 16 bytes");
        const int found = GetIdxByName(name.c_str(), records.data(), count);
        Check(found >= 0 && found <= i, "a record's name finds it or an earlier one");
        const std::string other(FisRecordName(records[static_cast<std::size_t>(found)]));
        Check(strcasecmp(other.c_str(), name.c_str()) == 0, "the one found has that name");
    }
}

// Sparse image files for the movable partitions, one block larger than the records' data.
void WriteImages(const std::vector<KIVO_FIS_RECORD>& records) {
    for (const char* file : {"zImage", "rd.bin", "AllLib.tgz"}) unlink(file);
    for (const auto& record : records) {
        const std::string name(FisRecordName(record));
        const char* file = strcasecmp(name.c_str(), "zImage") == 0       ? "zImage"
                           : strcasecmp(name.c_str(), "rd.gz") == 0      ? "rd.bin"
                           : strcasecmp(name.c_str(), "AllLib.tgz") == 0 ? "AllLib.tgz"
                                                                         : nullptr;
        if (file == nullptr) continue;
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        (void)ftruncate(fd, static_cast<off_t>(FisRecordDataLength(record)) + kEraseBlock);
        close(fd);
    }
}

// The planning opens the images by their plain names in the package directory it runs in: the
// scratch directory for the length of the call (the fuzzer's own paths are relative to the
// directory it was started in).
bool PlanInScratchDirectory(const std::vector<KIVO_FIS_RECORD>& records) {
    const int started = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(started >= 0 && chdir(kivo::fuzz::ScratchDirectory().c_str()) == 0,
          "the scratch directory can be entered");
    WriteImages(records);
    const int planned =
        kivo::flash::PlanPatchTable(records.data(), static_cast<int>(records.size()));
    Check(fchdir(started) == 0, "the start directory comes back");
    close(started);
    return planned == 0;
}

struct Extent {
    std::uint64_t begin;
    std::uint64_t end;
};

bool AnyTwoShareAByte(const std::vector<Extent>& extents) {
    for (std::size_t i = 0; i < extents.size(); ++i) {
        for (std::size_t j = i + 1; j < extents.size(); ++j) {
            if (extents[i].begin < extents[j].end && extents[j].begin < extents[i].end) return true;
        }
    }
    return false;
}

// Where every record's partition lies once the plan is carried out: a marked row at its planned
// place, everything else where its record says.
std::vector<Extent> Placed(const std::vector<KIVO_FIS_RECORD>& records, const PATCHINFO* plan) {
    std::vector<Extent> extents;
    for (const auto& record : records) {
        std::uint64_t begin = FisRecordFlashBase(record);
        std::uint64_t end = begin + FisRecordSize(record);
        for (int i = 0; plan != nullptr && i < gnPartitionCount; ++i) {
            if (plan[i].fneedupdate == 1 && FisRecordNameIs(record, plan[i].name)) {
                begin = plan[i].start;
                end = begin + plan[i].size;
            }
        }
        extents.push_back({begin, end});
    }
    return extents;
}

void CheckPlanning(const std::vector<KIVO_FIS_RECORD>& records) {
    KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
    gEraseBlockSize = kEraseBlock;
    if (!PlanInScratchDirectory(records)) return;
    Check(!AnyTwoShareAByte(Placed(records, nullptr)),
          "a directory the planning accepts has no overlapping records");
    if (UPDTNeedResize(gPatchInfo, gnPartitionCount) == 0) return;

    PATCHINFO plan[kPatchTableSize];
    std::memcpy(plan, gPatchInfo, sizeof plan);
    if (ErrUPDTAdjustPartitionSize(plan, gnPartitionCount) != 0) return;
    long long moved = 0;
    for (int i = 0; i < gnPartitionCount; ++i) {
        Check(plan[i].balance >= 0, "a plan that succeeds leaves no partition short");
        moved += plan[i].nadjust;
        if (UPDTIsFixedPartition(plan[i].name) == 1) {
            Check(plan[i].start == gPatchInfo[i].start && plan[i].size == gPatchInfo[i].size,
                  "fixed partitions neither move nor resize");
        }
    }
    Check(moved == 0, "blocks move between partitions, none is made");
    Check(!AnyTwoShareAByte(Placed(records, plan)),
          "the partitions a resize plan leaves share no byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    static const std::string directory = [] {
        kivo::SetLogSink([](int, std::string_view) {});  // the engine's lines are not checked
        return kivo::fuzz::ScratchDirectory() + "/directory";
    }();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kivo::fuzz::WriteBytes(directory, bytes);

    int used = -1;
    const int count = KIVOMTDGetPartitionInfo(directory.c_str(), nullptr, 0, &used);
    Check(count == ExpectedCount(bytes), "counting stops at the first erased record");
    if (count <= 0) return 0;
    Check(used == count * static_cast<int>(kFisRecordSize), "the size needed is 256 per record");

    std::vector<KIVO_FIS_RECORD> records(static_cast<std::size_t>(count));
    int copied = -1;
    Check(KIVOMTDGetPartitionInfo(directory.c_str(), records.data(), used, &copied) == count &&
              copied == used,
          "a buffer of the size needed takes every record");
    Check(std::memcmp(records.data(), bytes.data(), static_cast<std::size_t>(used)) == 0,
          "records are copied as they are");
    int shortUsed = 0;
    Check(KIVOMTDGetPartitionInfo(directory.c_str(), records.data(),
                                  used - static_cast<int>(kFisRecordSize), &shortUsed) == -1,
          "a buffer one record short is refused");
    std::memcpy(records.data(), bytes.data(), static_cast<std::size_t>(used));

    CheckLookups(records);
    CheckPlanning(records);
    return 0;
}
