// The appliance's time zone: the zone name kept as key timezone of /etc/kivoinfo.conf, applied
// from the zone files under /usr/share/zoneinfo/Timezone to /etc/localtime, /etc/TZ (the short
// zone string from tzlist), /etc/sysconfig/clock, this process and the kernel.
#pragma once

inline constexpr char kZoneInfoDirectory[] = "/usr/share/zoneinfo/Timezone";
inline constexpr char kZoneListPath[] = "/usr/share/zoneinfo/Timezone/tzlist";
inline constexpr char kLocaltimePath[] = "/etc/localtime";
inline constexpr char kShortZonePath[] = "/etc/TZ";
inline constexpr char kClockPath[] = "/etc/sysconfig/clock";
inline constexpr char kSettingsPath[] = "/etc/kivoinfo.conf";

// Reads the zone name under the settings lock (shared). The needed size (value length plus 1,
// as the key-value read reports it) is stored in *pcbNeeded; a null buffer with size 0 only asks
// for it. 0, or -1 (ERR_NOT_ENOUGH_MEMORY when the buffer is too small, nothing copied).
int KIVOZoneGet(char* szZone, int cbZone, int* pcbNeeded);

// Applies a zone under the settings lock (exclusive). 1 applied, -1 failure. The name is taken
// as it stands (blanks, parentheses and the like included) when "<zone directory>/<name>" is a
// regular file, shorter than 256 bytes, whose path has no ".." component; any other name is
// refused (ERR_BAD_PARAMETERS).
int KIVOZoneSet(const char* szZone);

namespace kivo {

// The kernel's "minutes west of Greenwich" for the process's current zone data.
int ProcessZoneMinutesWest();

}  // namespace kivo
