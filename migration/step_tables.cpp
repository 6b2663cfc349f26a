// The two step tables, in their stored order (the execution order; not sorted by build). Each
// table ends with a record whose step is empty.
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

const UPDT_CONFIG_STEP UpdateStepTable[] = {
    {0, UpdateUnlinkManUtil, BOOT_E_BEFORE_SERVICE_START},
    {0, UpdateUnlinkOldPHPConf, BOOT_E_BEFORE_SERVICE_START},
    {0, UpdateCrondConf, BOOT_E_BEFORE_SERVICE_START},
    {0, UpdateZoneInfo, BOOT_E_BEFORE_SERVICE_START},
    {2170, UpdateApacheInterCert, BOOT_E_BEFORE_SERVICE_START},
    {2173, UpdateBkpConf, BOOT_E_BEFORE_SERVICE_START},
    {2177, UpdateApacheAltPortConf, BOOT_E_BEFORE_SERVICE_START},
    {2178, UpdateEventPassCrypt, BOOT_E_BEFORE_SERVICE_START},
    {2198, UpdateSmbPasswd, BOOT_E_BEFORE_SERVICE_START},
    {2201, UpdateRemovePkgRcScripts, BOOT_E_BEFORE_SERVICE_START},
    {2205, UpdateEventPassReEncrypt, BOOT_E_BEFORE_SERVICE_START},
    {2205, UpdateSmsPassReEncrypt, BOOT_E_BEFORE_SERVICE_START},
    {2520, UpdateNtpToNtpd, BOOT_E_BEFORE_SERVICE_START},
    {2532, UpdateSnmpdCommunity, BOOT_E_BEFORE_SERVICE_START},
    {2534, UpdateRecycleBinConf, BOOT_E_BEFORE_SERVICE_START},
    {2558, UpdateBackupMailConf, BOOT_E_BEFORE_SERVICE_START},
    {2615, UpdateNtpdToNtpClient, BOOT_E_BEFORE_SERVICE_START},
    {2615, UpdateDomainDNS, BOOT_E_BEFORE_SERVICE_START},
    {2636, UpdateDDNSConf, BOOT_E_BEFORE_SERVICE_START},
    {3199, UpdateNtpConf, BOOT_E_BEFORE_SERVICE_START},
    {3134, UpdateSmartTasks, BOOT_E_BEFORE_SERVICE_START},
    {3142, UpdateGuestNetDhcp, BOOT_E_BEFORE_SERVICE_START},
    {3157, UpdateNsswitchConf, BOOT_E_BEFORE_SERVICE_START},
    {3174, UpdatePoweroffTasks, BOOT_E_BEFORE_SERVICE_START},
    {3174, UpdateTftpFirewallService, BOOT_E_BEFORE_SERVICE_START},
    {3186, UpdateSmbMaxProtocol, BOOT_E_BEFORE_SERVICE_START},
    {3187, MigrateBackupSchedToTask, BOOT_E_BEFORE_SERVICE_START},
    {3202, UpdateBackupSchedSettings, BOOT_E_BEFORE_SERVICE_START},
    {0, nullptr, 0},
};

const UPDT_CONFIG_STEP MigrateStepTable[] = {
    {0, MigrateSetConfigureToNo, BOOT_E_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateReserved, BOOT_E_BEFORE_SERVICE_START},
    {0, MigrateCheckInfoMaxLanPort, BOOT_E_BEFORE_NETWORK_START},
    {0, MigrateCheckDomainConf, BOOT_E_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateCheckWirelessConf, BOOT_E_BEFORE_NETWORK_START},
    {0, MigrateCheckDeepSleepConf, BOOT_E_BEFORE_SERVICE_START},
    {0, UpdateSmbMaxProtocol, BOOT_E_BEFORE_SERVICE_START},
    {0, nullptr, 0},
};
