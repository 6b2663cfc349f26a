// Windows-domain membership of the file service, as its configuration /usr/kivo/etc/smb.conf
// keeps it. The [global] section decides (keys as the file service writes them, values compared
// ignoring case):
//
//   security = domain | ads    the appliance is a member of a domain (ads: of a directory realm)
//   security = user, or none   the appliance is a member of a workgroup
//   workgroup = NAME           the workgroup, or the domain's short name
//   realm = REALM              the directory realm of an ads member
//   password server = HOSTS    the domain controllers of a domain member
//
// Pairs are written as "\t<key>=<value>". Every change is made under the file service's named
// lock (lock_smb), so it never crosses an edit of another program.
#pragma once

inline constexpr char kSmbConfPath[] = "/usr/kivo/etc/smb.conf";

inline constexpr int kWinNameSize = 256;

// What WINIQuery1 reports.
struct KIVOWININFO1 {
    int fEnabled;         // 1 when the appliance is a domain member (security domain or ads)
    char szSecurity[32];  // the security value ("user" when the file has none)
    char szDomain[kWinNameSize];  // the workgroup, or the realm for ads ("" when not set)
};

// Reads the membership from the [global] section. 0, or -1 with the error record set:
// ERR_BAD_PARAMETERS, ERR_OPEN_FAILED (no readable smb.conf), ERR_SECTION_NOT_FOUND (no
// [global] section), ERR_NOT_ENOUGH_MEMORY (a value longer than its field).
int WINIQuery1(KIVOWININFO1* pInfo);

// A request to KIVOWinJoin1.
struct KIVOWINJOIN1 {
    int fJoin;                // 1 join a domain, 0 leave it
    int fKeepServiceRunning;  // 1: the file service is not stopped and restarted
    const char* szWorkgroup;  // leaving: the workgroup the appliance belongs to afterwards
    const char* szAccount;    // joining: the account that joins (leaving needs none)
    const char* szPassword;
};

// Carries out a membership request. Leaving (fJoin 0, fKeepServiceRunning 1) makes the
// appliance a member of the named workgroup: security becomes user, workgroup the name, and the
// realm and password servers are dropped; the file service keeps running and reads the new
// configuration when it next loads it. Nothing else is supported by this system library: joining
// and leaving with a service restart are refused (ERR_NOT_SUPPORT). 0 when the appliance is no
// longer a domain member, or -1 with the error record set: ERR_BAD_PARAMETERS (no request, a
// workgroup that is empty or holds a control character), ERR_LOCK_FAILED, ERR_SECTION_NOT_FOUND,
// or what rewriting smb.conf records.
int KIVOWinJoin1(const KIVOWINJOIN1* pRequest);
