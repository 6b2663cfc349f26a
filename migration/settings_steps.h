// Migration steps of the system settings (/etc/kivoinfo.conf against its factory copy
// /etc.defaults/kivoinfo.conf), of the two stored notification passwords, of the domain
// membership and of the name-service order.
//
// Stored passwords: eventpasscrypted of /etc/kivoinfo.conf and passwd of section [kivosms] of
// /usr/kivo/etc/kivosms.conf hold the password's bytes enciphered in full with the byte cipher
// and Base64-encoded (KVLIBCryptSzEncrypt). Earlier releases wrote the same encoding cut at the
// first zero byte of the cipher output; both forms decode alike (every decoded byte is
// deciphered), so re-encoding a value that is already current gives it back unchanged, and the
// steps leave it alone.
#pragma once

// configured="no", unless an installation marker (/.WEBINST_OK, /.GRINST_OK) exists. 0 or -1.
int MigrateSetConfigureToNo();
// Nothing to do at this event any more. 0.
int MigrateReserved();
// Copies maxlanport from the factory settings. 0 or -1.
int MigrateCheckInfoMaxLanPort();
// Leaves a Windows domain on a model without domain support: the appliance becomes a member of
// workgroup "WorkGroup", domainjoined and enableduserhome become "no". 0 or -1.
int MigrateCheckDomainConf();
// Drops the SATA deep-sleep keys when the factory settings have none. Always 0.
int MigrateCheckDeepSleepConf();
// The plain eventpass becomes eventpasscrypted. 0 or -1.
int UpdateEventPassCrypt();
// eventpasscrypted is re-encoded in the current form. 0 or -1.
int UpdateEventPassReEncrypt();
// The SMS notification password is re-encoded in the current form. 0 or -1.
int UpdateSmsPassReEncrypt();
// Puts the directory sources of passwd, shadow and group in the order of the bound directory
// service (ldap before winbind, or winbind before ldap). 0 or -1.
int UpdateNsswitchConf();
