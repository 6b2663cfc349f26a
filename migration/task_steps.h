// Conversion steps from the schedules of earlier releases to task scheduler tasks: SMART test
// schedules of /usr/kivo/etc/smarttasks.info, power-off crontab lines, and the crontab lines of
// local, network, S3 and LUN backups.
#pragma once

// Backup kinds, in the order they are converted.
enum KIVO_BACKUP_KIND : int {
    KIVO_BACKUP_LOCAL = 0,
    KIVO_BACKUP_NETWORK = 1,
    KIVO_BACKUP_S3 = 2,
    KIVO_BACKUP_LUN_LOCAL = 3,
    KIVO_BACKUP_LUN_NETWORK = 4,
};

// Every line of smarttasks.info becomes a SMART test task; then the old smartctl crontab lines
// go and the file is deleted. 0, or -1 when a line holds no schedule (it is logged with its
// text) or a task could not be made: the file then stays, and so do the smartctl lines and the
// tasks made before (a later run takes them over rather than making them again).
int UpdateSmartTasks();

// Every /sbin/poweroff crontab line becomes the same schedule of the power-off check. 0, or -1
// when a line could not be read or converted (the lines converted before stay converted).
int UpdatePoweroffTasks();

// Converts the crontab schedule of every backup set of the four backup configurations into a
// backup task. 0, or -1 when a string list cannot be allocated.
int MigrateBackupSchedToTask();

// Converts one backup set: szCommand is the command its crontab line runs, szFile and szSection
// its configuration file and section, kind its KIVO_BACKUP_KIND. The set's section receives the
// task id as schedule_id (-1 when it had no schedule), LUN sets also dest_type. A set that
// already carries a task id keeps it, and a task an interrupted earlier run made for the set is
// taken over instead of making a second one. 0 or -1.
int MigrateBackupSchedEntry(const char* szCommand, const char* szFile, const char* szSection,
                            int kind);

// Gives the backup task of every set of a backup configuration (its schedule_id) the command of
// the current release, made from the tool path and the command pattern ("%s -a \"%s\"" and the
// like: the tool, then the set's name). 0, or -1 when memory ran out or a set's task could not be
// loaded (the other sets are still converted).
int UpdateBackupSchedSetting(const char* szFile, const char* szTool, const char* szPattern);

// UpdateBackupSchedSetting for the local, network, S3 and LUN configurations. Always 0.
int UpdateBackupSchedSettings();
