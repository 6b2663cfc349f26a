// The files through which an update run is visible to the rest of the system: the update log
// (history), the progress record (overwritten in place, read by other processes under flock) and
// the message file (a hint for the user).
#pragma once

#include <ctime>
#include <string>

inline constexpr char kUpdateLogPath[] = "/var/log/kivoupdate.log";
inline constexpr char kProgressPath[] = "/tmp/update.progress";
inline constexpr char kMessagePath[] = "/tmp/update.message";
inline constexpr char kMessageKey[] = "extramsg";
inline constexpr long kUpdateLogLimit = 10000;  // bytes; a larger log is emptied at start

// User hints of the message file.
inline constexpr char kMsgSystemVolumeInsufficient[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
inline constexpr char kMsgInsufficientCapacityFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";
inline constexpr char kMsgUpgradeTo22First[] = "Please upgrade to KOS 2.2 first.";
inline constexpr char kMsgUpgradeTo40First[] = "Please upgrade to KOS 4.0 first.";
inline constexpr char kMsgRebootAndUpgrade[] = "Please reboot the system and upgrade immediately.";
inline constexpr char kMsgUpdateRunning[] =
    "Another update is in progress. Please wait until it has finished.";
// Formatted with the backup directory.
inline constexpr char kMsgFlashNotRestoredFormat[] =
    "The update failed and the flash could not be restored. Do not restart the system: write "
    "each file mtd_<partition> of %s back to its flash partition first.";

// Progress stages.
enum UPDT_STAGE : char {
    UPDT_STAGE_ANALYZE = 'A',
    UPDT_STAGE_PATCH = 'P',
    UPDT_STAGE_CONFIG = 'C',
    UPDT_STAGE_RESULT = 'R',
};

// Empties the update log when it is larger than 10000 bytes.
void UPDTLogCheckSize();
// Appends "<local time>\t<text>" to the update log; a null text writes nothing.
void UPDTLog(const char* szText);
// Writes the record "%c:%d:      " at the head of the progress file; the result of
// UPDTWriteStatusFile, which callers may ignore.
int UPDTSetProgress(char stage, int value);
// Writes the text at the head of the file under an exclusive flock, without truncating. Only a
// regular root file with one link is written in place; anything else at the name is first
// replaced by an empty file (a folder is moved aside whole to "<path>.XXXXXX"). 0; -1 file
// cannot be opened or created; -2 lock not obtained in 21 attempts; -3 write failed.
int UPDTWriteStatusFile(const char* szPath, const char* szText);
// Sets the user hint of the message file: its extramsg line is replaced, other lines stay. The
// file is only read when it is a regular root file with one link and of at most 64 KiB (a larger
// one keeps only the new hint), and always written by renaming a new file over the name. 1 on
// success, -1 on failure.
int UPDTSetMessage(const char* szText);

namespace kivo {

// One update log line without its newline: "%Y/%m/%d %H:%M:%S", a tab, the text; the time stamp
// is empty when the local time is not available.
std::string UpdateLogLine(const std::tm* localTime, const char* text);

// One progress record.
std::string ProgressRecord(char stage, int value);

}  // namespace kivo
