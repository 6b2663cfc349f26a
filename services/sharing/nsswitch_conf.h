// The name-service switch setting /etc/nsswitch.conf: one line per database, naming the sources
// asked for its entries, in order:
//
//   <database>: <source> <source> ...          e.g. "passwd: files ldap winbind"
//
// A database's line is the first line that begins with the database name and a colon (comment
// lines aside). Lines are read into 1024 bytes: a database line of 1024 bytes or more cannot be
// edited. When /etc/nsswitch.conf is missing it is first copied from the factory copy
// /etc.defaults/nsswitch.conf.
#pragma once

inline constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
inline constexpr char kNsswitchDefaultsPath[] = "/etc.defaults/nsswitch.conf";

// Adds a source at the end of a database's line (fEnable 1) or removes it (fEnable 0); a source
// already there (or not there) leaves the file as it is. 0, or -1 with the error record set:
// ERR_BAD_PARAMETERS, ERR_FILE_NOT_FOUND (no file and no factory copy), ERR_FORMAT_ERROR (the
// line cannot be read), ERR_KEY_NOT_FOUND (no line for the database to add to), or what
// rewriting the file records.
int KIVONssSet(const char* szDatabase, const char* szSource, int fEnable);
