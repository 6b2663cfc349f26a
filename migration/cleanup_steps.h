// Migration steps that remove what earlier releases left behind and the current one no longer
// uses: the manufacturing utility's settings, the old PHP settings and two obsolete crontab jobs
// (the database vacuum and the removal of HTML logs).
#pragma once

inline constexpr char kManUtilConfPath[] = "/usr/kivo/etc/manutil.conf";
inline constexpr char kOldPhpIniPath[] = "/usr/kivo/etc/php.ini";

// Deletes /usr/kivo/etc/manutil.conf; a missing file is success. 0 or -1.
int UpdateUnlinkManUtil();
// Deletes /usr/kivo/etc/php.ini; a missing file is success. 0 or -1.
int UpdateUnlinkOldPHPConf();
// Drops the crontab lines of vacuumdb and of "/bin/rm -f /var/log/*.html". Failures are
// logged; always 0.
int UpdateCrondConf();
