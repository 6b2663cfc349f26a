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

// One change of a database's sources: fEnable 1 adds the source at the end of the line unless
// the line already names it; fEnable 0 takes its first occurrence out (with the blank before it).
struct KIVONSS_EDIT {
    const char* szSource;
    int fEnable;
};

// Applies the edits, in order, to a database's line and writes the line once: afterwards it is
// either as it was or has every edit, never some of them. Edits that change nothing leave the
// file as it is. A database without a line has nothing to edit: 0, nothing written
// (ERR_KEY_NOT_FOUND recorded). Otherwise 0, or -1 with the error record set:
// ERR_BAD_PARAMETERS, ERR_FILE_NOT_FOUND (no file and no factory copy), ERR_FORMAT_ERROR (the
// line cannot be read), or what rewriting the file records.
int KIVONssSetSources(const char* szDatabase, const KIVONSS_EDIT* pEdits, int cEdits);

// One edit: adds a source at the end of a database's line (fEnable 1) or removes it (fEnable
// 0), as KIVONssSetSources does.
int KIVONssSet(const char* szDatabase, const char* szSource, int fEnable);
