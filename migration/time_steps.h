// Migration steps of the time configuration: the zone is re-applied on every upgrade, the keys
// that switch the time service on are renamed to the current release's names, and ntp.conf is
// reduced to one preferred server.
#pragma once

// Re-applies the zone named by the timezone key. 0 or -1.
int UpdateZoneInfo();
// run_ntpdate becomes run_ntpd. 0 or -1.
int UpdateNtpToNtpd();
// run_ntpd becomes run_ntp_client; run_ntp_server="no" is always written. 0 or -1.
int UpdateNtpdToNtpClient();
// Drops the ntpdate crontab job and rewrites /etc/ntp.conf around one preferred server.
// Always 0.
int UpdateNtpConf();
