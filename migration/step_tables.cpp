// The two step tables, in their stored order (the execution order; not sorted by build). A
// row exists once its step is built; each table ends with a record whose step is empty.
#include "migration/config_runner.h"
#include "migration/settings_steps.h"
#include "migration/time_steps.h"

const UPDT_CONFIG_STEP UpdateStepTable[] = {
    {0, UpdateZoneInfo, BOOT_E_BEFORE_SERVICE_START},
    {2178, UpdateEventPassCrypt, BOOT_E_BEFORE_SERVICE_START},
    {2205, UpdateEventPassReEncrypt, BOOT_E_BEFORE_SERVICE_START},
    {2205, UpdateSmsPassReEncrypt, BOOT_E_BEFORE_SERVICE_START},
    {2520, UpdateNtpToNtpd, BOOT_E_BEFORE_SERVICE_START},
    {2615, UpdateNtpdToNtpClient, BOOT_E_BEFORE_SERVICE_START},
    {3199, UpdateNtpConf, BOOT_E_BEFORE_SERVICE_START},
    {3157, UpdateNsswitchConf, BOOT_E_BEFORE_SERVICE_START},
    {0, nullptr, 0},
};

const UPDT_CONFIG_STEP MigrateStepTable[] = {
    {0, MigrateSetConfigureToNo, BOOT_E_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateReserved, BOOT_E_BEFORE_SERVICE_START},
    {0, MigrateCheckInfoMaxLanPort, BOOT_E_BEFORE_NETWORK_START},
    {0, MigrateCheckDomainConf, BOOT_E_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateCheckDeepSleepConf, BOOT_E_BEFORE_SERVICE_START},
    {0, nullptr, 0},
};
