// Runs inside the simulated appliance, in a package directory: reads the FIS directory, plans
// the package and writes it with the engine exactly as an update run does after its backup
// (unlock, erase, write, verify, FIS entry, progress). Prints the microseconds the writing took.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "flash/flash_writer.h"
#include "flash/mtd_device.h"
#include "flash/partition_model.h"
#include "flash/patch_plan.h"

int main() {
    KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
    if (getcwd(gszPackageDir, sizeof gszPackageDir) == nullptr) return 1;
    int used = 0;
    if (KIVOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &used) < 0) return 2;
    std::vector<KIVO_FIS_RECORD> records(static_cast<std::size_t>(used) / kFisRecordSize);
    const int count = KIVOMTDGetPartitionInfo(gszDevMtdPartition, records.data(), used, &used);
    if (count <= 0 || UPDTInitPatchInfo(records.data(), count) != 0) return 3;
    const auto start = std::chrono::steady_clock::now();
    if (UPDTDoPatch(records.data(), count) != 0) return 4;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    return 0;
}
