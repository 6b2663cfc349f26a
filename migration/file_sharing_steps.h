// Migration steps of file sharing: system accounts leave the Samba password file, the recycle
// bins switched on globally by earlier releases are switched on share by share, and the
// protocol ceiling of earlier releases leaves both smb.conf files.
#pragma once

inline constexpr char kSmbPasswdPath[] = "/usr/kivo/etc/private/smbpasswd";
inline constexpr char kDefaultSmbConfPath[] = "/usr/kivo/etc.defaults/smb.conf";
inline constexpr char kSmbConfPath[] = "/usr/kivo/etc/smb.conf";

// Drops the accounts with uids up to 1023 from /usr/kivo/etc/private/smbpasswd. 0; 1 when the
// new file could not be read or written (the old one stays); -1 when there is no password file
// or no new file could be made.
int UpdateSmbPasswd();
// Turns cifs_recycle_bin_enabled="yes" of /etc/kivoinfo.conf into the recycle-bin switch of
// every share and of the home folders, then drops the key (also when it is not yes). 0, or -1
// when a share could not be switched (the key then stays for the next run).
int UpdateRecycleBinConf();
// Removes "max protocol" from the [global] section of both smb.conf files; a [global] without it,
// an empty one too, is left as it is. 0, or -1 when either file failed (no [global], or it could
// not be read or written; the other is processed all the same).
int UpdateSmbMaxProtocol();

namespace kivo {

// The smbpasswd conversion on a password file at the given path; results as UpdateSmbPasswd.
int RemoveSystemAccounts(const char* path);
// The "max protocol" removal on one smb.conf. 0 or -1 (logged).
int RemoveMaxProtocol(const char* path);

}  // namespace kivo
