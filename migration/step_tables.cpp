// The two step tables, in their stored order (the execution order; not sorted by build). Each
// table ends with a record whose step is empty. Every row is written once: the records and the
// names of their steps come from the same list.
#include <cstddef>

#include "migration/backup_folder_steps.h"
#include "migration/cleanup_steps.h"
#include "migration/config_runner.h"
#include "migration/file_sharing_steps.h"
#include "migration/firewall_steps.h"
#include "migration/network_steps.h"
#include "migration/package_steps.h"
#include "migration/settings_steps.h"
#include "migration/snmp_steps.h"
#include "migration/task_steps.h"
#include "migration/time_steps.h"
#include "migration/web_server_steps.h"

// The position of a row orders the steps, so a new one goes where it must run:
// UpdateEventPassReEncrypt works on the eventpasscrypted that UpdateEventPassCrypt creates and
// therefore stands below it. Build numbers may step back, as 3199 before 3134 does. Each row but
// the last needs its trailing backslash.
#define KIVO_UPDATE_STEP_ROWS(ROW)                                    \
    ROW(0, UpdateUnlinkManUtil, BOOT_E_BEFORE_SERVICE_START)          \
    ROW(0, UpdateUnlinkOldPHPConf, BOOT_E_BEFORE_SERVICE_START)       \
    ROW(0, UpdateCrondConf, BOOT_E_BEFORE_SERVICE_START)              \
    ROW(0, UpdateZoneInfo, BOOT_E_BEFORE_SERVICE_START)               \
    ROW(2170, UpdateApacheInterCert, BOOT_E_BEFORE_SERVICE_START)     \
    ROW(2173, UpdateBkpConf, BOOT_E_BEFORE_SERVICE_START)             \
    ROW(2177, UpdateApacheAltPortConf, BOOT_E_BEFORE_SERVICE_START)   \
    ROW(2178, UpdateEventPassCrypt, BOOT_E_BEFORE_SERVICE_START)      \
    ROW(2198, UpdateSmbPasswd, BOOT_E_BEFORE_SERVICE_START)           \
    ROW(2201, UpdateRemovePkgRcScripts, BOOT_E_BEFORE_SERVICE_START)  \
    ROW(2205, UpdateEventPassReEncrypt, BOOT_E_BEFORE_SERVICE_START)  \
    ROW(2205, UpdateSmsPassReEncrypt, BOOT_E_BEFORE_SERVICE_START)    \
    ROW(2520, UpdateNtpToNtpd, BOOT_E_BEFORE_SERVICE_START)           \
    ROW(2532, UpdateSnmpdCommunity, BOOT_E_BEFORE_SERVICE_START)      \
    ROW(2534, UpdateRecycleBinConf, BOOT_E_BEFORE_SERVICE_START)      \
    ROW(2558, UpdateBackupMailConf, BOOT_E_BEFORE_SERVICE_START)      \
    ROW(2615, UpdateNtpdToNtpClient, BOOT_E_BEFORE_SERVICE_START)     \
    ROW(2615, UpdateDomainDNS, BOOT_E_BEFORE_SERVICE_START)           \
    ROW(2636, UpdateDDNSConf, BOOT_E_BEFORE_SERVICE_START)            \
    ROW(3199, UpdateNtpConf, BOOT_E_BEFORE_SERVICE_START)             \
    ROW(3134, UpdateSmartTasks, BOOT_E_BEFORE_SERVICE_START)          \
    ROW(3142, UpdateGuestNetDhcp, BOOT_E_BEFORE_SERVICE_START)        \
    ROW(3157, UpdateNsswitchConf, BOOT_E_BEFORE_SERVICE_START)        \
    ROW(3174, UpdatePoweroffTasks, BOOT_E_BEFORE_SERVICE_START)       \
    ROW(3174, UpdateTftpFirewallService, BOOT_E_BEFORE_SERVICE_START) \
    ROW(3186, UpdateSmbMaxProtocol, BOOT_E_BEFORE_SERVICE_START)      \
    ROW(3187, MigrateBackupSchedToTask, BOOT_E_BEFORE_SERVICE_START)  \
    ROW(3202, UpdateBackupSchedSettings, BOOT_E_BEFORE_SERVICE_START)

// The events differ between rows here, unlike in the update list, where all rows name
// BOOT_E_BEFORE_SERVICE_START. UpdateSmbMaxProtocol is in both lists, here with build 0 instead of
// 3186.
#define KIVO_MIGRATE_STEP_ROWS(ROW)                                 \
    ROW(0, MigrateSetConfigureToNo, BOOT_E_BEFORE_SPACE_ASSEMBLE)   \
    ROW(0, MigrateReserved, BOOT_E_BEFORE_SERVICE_START)            \
    ROW(0, MigrateCheckInfoMaxLanPort, BOOT_E_BEFORE_NETWORK_START) \
    ROW(0, MigrateCheckDomainConf, BOOT_E_BEFORE_SPACE_ASSEMBLE)    \
    ROW(0, MigrateCheckWirelessConf, BOOT_E_BEFORE_NETWORK_START)   \
    ROW(0, MigrateCheckDeepSleepConf, BOOT_E_BEFORE_SERVICE_START)  \
    ROW(0, UpdateSmbMaxProtocol, BOOT_E_BEFORE_SERVICE_START)

// Makes a table record of a row. The comma at its end lets the rows follow one another and the
// closing empty record come straight after the last.
#define KIVO_STEP_RECORD(build, step, event) {build, step, event},
// Turns the same row into the step's name as text, such as "UpdateZoneInfo", and drops build and
// event.
#define KIVO_STEP_NAME(build, step, event) #step,

// The empty record makes the table one longer than its name list: 28 rows give 29 records.
const UPDT_CONFIG_STEP UpdateStepTable[] = {KIVO_UPDATE_STEP_ROWS(KIVO_STEP_RECORD){0, nullptr, 0}};
const UPDT_CONFIG_STEP MigrateStepTable[] = {
    KIVO_MIGRATE_STEP_ROWS(KIVO_STEP_RECORD){0, nullptr, 0}};

namespace {

// Expanded from the same rows as the table, so index i here names the step of record i there.
constexpr const char* kUpdateStepNames[] = {KIVO_UPDATE_STEP_ROWS(KIVO_STEP_NAME)};
constexpr const char* kMigrateStepNames[] = {KIVO_MIGRATE_STEP_ROWS(KIVO_STEP_NAME)};

// Looks a record up by its address, not by its contents, so a copy of a record is not found. N is
// the number of names, which leaves out the closing record; that one gives nullptr too.
template <size_t N>
const char* NameIn(const UPDT_CONFIG_STEP* table, const char* const (&names)[N],
                   const UPDT_CONFIG_STEP* record) {
    for (size_t i = 0; i < N; ++i) {
        // Testing for equality is well defined even when the record lies in the other table, which
        // happens whenever StepName is given a migration record; an order comparison or a
        // subtraction would not be.
        if (record == &table[i]) return names[i];
    }
    return nullptr;
}

}  // namespace

namespace kivo {

// The record at index 13 of the update table yields "UpdateSnmpdCommunity". A pointer into neither
// table yields nullptr, which the caller must be ready for.
const char* StepName(const UPDT_CONFIG_STEP* record) {
    const char* name = NameIn(UpdateStepTable, kUpdateStepNames, record);
    return name != nullptr ? name : NameIn(MigrateStepTable, kMigrateStepNames, record);
}

}  // namespace kivo
