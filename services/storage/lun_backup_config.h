// The LUN backup service's task records: /usr/kivo/etc/lunbkp/lunbkptask.conf, a sectioned file
// with one section per LUN backup task (the section name is the task's name), every value
// written as a tab, the key, "=" and the value in double quotes:
//
//   [nightly]
//   	lunname="lun1"
//   	full_path="/volume1/@iSCSI/LUN/lun1"
//   	backup_user="admin"
//   	last_bkp_time=""
//   	bkp_server=""           network backups: the server's name ...
//   	bkp_ip="192.0.2.7"      ... or its address; both empty for a local backup
//   	server_passwd="..."
//   	last_bkp_result=""
//   	stage=""
//   	dest_type="1"           "0" local, "1" network
//   	schedule_id="4"         the task scheduler's task of the backup, -1 for none
//   	lunsize="1073741824"
//
// The reader holds no password: nothing here needs server_passwd.
#pragma once

#include <cstddef>

inline constexpr char kLunBackupTaskPath[] = "/usr/kivo/etc/lunbkp/lunbkptask.conf";

inline constexpr std::size_t KIVO_LUNBKP_VALUE_SIZE = 1024;

struct KIVO_LUNBKP_TASK {
    char szLunName[KIVO_LUNBKP_VALUE_SIZE];
    char szFullPath[KIVO_LUNBKP_VALUE_SIZE];
    char szBackupUser[KIVO_LUNBKP_VALUE_SIZE];
    char szLastBackupTime[KIVO_LUNBKP_VALUE_SIZE];
    char szBackupServer[KIVO_LUNBKP_VALUE_SIZE];
    char szBackupIp[KIVO_LUNBKP_VALUE_SIZE];
    char szLastBackupResult[KIVO_LUNBKP_VALUE_SIZE];
    char szStage[KIVO_LUNBKP_VALUE_SIZE];
    char szDestType[KIVO_LUNBKP_VALUE_SIZE];
    char szScheduleId[KIVO_LUNBKP_VALUE_SIZE];
    char szLunSize[KIVO_LUNBKP_VALUE_SIZE];
};

// Reads the record of a LUN backup task; keys the section lacks read as empty, values are cut to
// the field size. 0, or -1: ERR_BAD_PARAMETERS, ERR_SECTION_NOT_FOUND for a task the file does
// not hold (or holds as an empty section), ERR_OPEN_FAILED when the file cannot be read.
int KIVOLunBkpTaskGet(const char* szTask, KIVO_LUNBKP_TASK* pTask);

// 1 when the task backs up to another machine (a server name or address is set), else 0.
int KIVOLunBkpTaskIsNetwork(const KIVO_LUNBKP_TASK* pTask);
