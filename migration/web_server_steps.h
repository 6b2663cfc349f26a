// Migration steps of the web server: the intermediate certificate moves to the folder the
// current release reads, and alternate-port virtual hosts inherit the main host's rewrite rules.
#pragma once

inline constexpr char kOldInterCertPath[] = "/usr/kivo/apache/conf/server-ca.crt";
inline constexpr char kInterCertFolder[] = "/usr/kivo/etc/ssl/ssl.intercrt";

// Moves /usr/kivo/apache/conf/server-ca.crt into /usr/kivo/etc/ssl/ssl.intercrt. 0 (also when
// there is nothing to move), or -1 when it could not be copied (the old file then stays).
int UpdateApacheInterCert();
// Adds "RewriteOptions Inherit" after every "RewriteEngine on" of the *.alt_port* files under
// /usr/kivo/etc/sites-available and /usr/kivo/etc/sites-enabled, where the next line is not that
// already (a second run changes nothing). Failures are logged; always 0.
int UpdateApacheAltPortConf();
