// The two step tables, in their stored order (the execution order; not sorted by build). A
// row exists once its step is built; each table ends with a record whose step is empty.
#include "migration/config_runner.h"
#include "migration/task_steps.h"
#include "migration/time_steps.h"

const UPDT_CONFIG_STEP UpdateStepTable[] = {
    {0, UpdateZoneInfo, BOOT_E_BEFORE_SERVICE_START},
    {2520, UpdateNtpToNtpd, BOOT_E_BEFORE_SERVICE_START},
    {2615, UpdateNtpdToNtpClient, BOOT_E_BEFORE_SERVICE_START},
    {3199, UpdateNtpConf, BOOT_E_BEFORE_SERVICE_START},
    {3134, UpdateSmartTasks, BOOT_E_BEFORE_SERVICE_START},
    {3174, UpdatePoweroffTasks, BOOT_E_BEFORE_SERVICE_START},
    {3187, MigrateBackupSchedToTask, BOOT_E_BEFORE_SERVICE_START},
    {3202, UpdateBackupSchedSettings, BOOT_E_BEFORE_SERVICE_START},
    {0, nullptr, 0},
};

const UPDT_CONFIG_STEP MigrateStepTable[] = {
    {0, nullptr, 0},
};
