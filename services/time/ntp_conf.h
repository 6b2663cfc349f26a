// Single-line edits of the NTP daemon's configuration /etc/ntp.conf.
#pragma once

inline constexpr char kNtpConfPath[] = "/etc/ntp.conf";

// With a line: replaces the first line containing the pattern (comments aside), or appends the
// line when none does. Without one: deletes the first line containing the pattern; nothing to
// delete is success. 0 or -1.
int KIVOTimeUpdateConf(const char* szPattern, const char* szLine);

namespace kivo {

// Appends the line at the end of the file, whatever lines it holds already (a failure is logged
// as KIVOTimeUpdateConf logs a failed append). 0 or -1.
int AppendNtpConfLine(const char* szLine);

}  // namespace kivo
