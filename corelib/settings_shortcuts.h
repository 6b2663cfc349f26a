// Shortcuts to the factory settings file "/etc.defaults/kivoinfo.conf".
#pragma once

// The integer value of key maxdisks; 0 when it cannot be read (logged).
int KVLIBCConfMaxDisks();
// 1 if the key's value is "yes" ignoring case (values of 5 or more characters read as 0).
int KVLIBCConfIsSupported(const char* szKey);
// 1 if "/bin/get_key_value /etc.defaults/kivoinfo.conf supportraid" (supportraidgroup) prints
// a line beginning with "yes" ignoring case. Asked once per process; the first answer stays.
int KVLIBCConfSupportRaid();
int KVLIBCConfSupportRaidGroup();
