// Migration steps of packages: start scripts that earlier releases kept for packages leave the
// system's rc.d folder once the package manages itself, and the mail package's old settings are
// kept aside before the package converts them.
#pragma once

inline constexpr char kPackageRcDirectory[] = "/usr/local/etc/rc.d";
inline constexpr char kPackagesDirectory[] = "/var/packages";

// Deletes every /usr/local/etc/rc.d/<name>.sh for which /var/packages/<name> exists. 0, or -1
// when there is no such script at all.
int UpdateRemovePkgRcScripts();
// Copies the mail package's aliases, main.cf, master.cf and dovecot.conf into
// /usr/kivo/etc/packages/MailDepot/OldConf. Failures are logged; always 0.
int UpdateBackupMailConf();
