// The updater with stand-ins for its flash stages, run inside the simulated appliance by the
// end-to-end tests of the stages around the flash work: the real analysis, MTU reset, staging,
// image backup, configuration step and clean-up run in the real sequence, while the flash stages
// succeed without touching a flash and record what the run looked like at their moment.
//
// Trace file /tmp/stage-runner.trace, one line per event:
//   backup                         the flash backup directory was created (b@ckup/mtd1)
//   patch mtu=<n> configured=<v>   eth0's MTU and its configured value during the flash work
//   rollback                       the flash was rolled back
//   image progress=<record>        the progress record when the image backup starts
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "corelib/keyvalue_file.h"
#include "flash/partition_model.h"
#include "updater/update_stages.h"
#include "updater/updater.h"

namespace {

constexpr char kTrace[] = "/tmp/stage-runner.trace";

void Trace(const std::string& line) {
    std::ofstream trace(kTrace, std::ios::app);
    trace << line << '\n';
}

int CurrentMtu(const char* interface) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
    const int mtu = ioctl(sock, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : -1;
    close(sock);
    return mtu;
}

std::string ProgressRecord() {
    std::ifstream progress("/tmp/update.progress");
    std::string record;
    std::getline(progress, record);
    while (!record.empty() && record.back() == ' ') record.pop_back();
    return record;
}

int Succeed() {
    return 0;
}
int NoRedBootUpdate() {
    return 0;
}
int NoPartitions(const char*, KIVO_FIS_RECORD*, int, int* pcbUsed) {
    if (pcbUsed != nullptr) *pcbUsed = 0;
    return 0;
}
int PlanNothing(const KIVO_FIS_RECORD*, int) {
    return 0;
}
int BackUp(const KIVO_FIS_RECORD*, int) {
    const std::string directory = std::string(gszPackageDir) + "/b@ckup";
    std::error_code error;
    std::filesystem::create_directories(directory + "/mtd1", error);
    if (error) return -1;
    std::ofstream(directory + "/mtd1/image") << "backup of mtd1\n";
    Trace("backup");
    return 0;
}
int Patch(const KIVO_FIS_RECORD*, int) {
    char configured[32] = "";
    KVLIBCFileGetKeyValue("/etc/kivoinfo.conf", "eth0_mtu", configured, sizeof configured, 0);
    Trace("patch mtu=" + std::to_string(CurrentMtu("eth0")) + " configured=" + configured);
    return 0;
}
int RollBack(const KIVO_FIS_RECORD*, int) {
    Trace("rollback");
    return 0;
}

const UPDT_STAGE_OPS& Stages() {
    static const UPDT_STAGE_OPS stages = [] {
        UPDT_STAGE_OPS ops = UPDTShippedStages();
        ops.reserveMtdBuffer = Succeed;
        ops.releaseMtdBuffer = Succeed;
        ops.redBootUpdCheckAndApply = NoRedBootUpdate;
        ops.getPartitionInfo = NoPartitions;
        ops.initPatchInfo = PlanNothing;
        ops.backupOldPartition = BackUp;
        ops.doPatch = Patch;
        ops.rollBack = RollBack;
        ops.backupMigrationImage = [] {
            Trace("image progress=" + ProgressRecord());
            return UPDTShippedStages().backupMigrationImage();
        };
        return ops;
    }();
    return stages;
}

}  // namespace

int main(int argc, char** argv) {
    return UPDTMain(argc, argv, Stages());
}
