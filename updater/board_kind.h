// Which board the updater runs on: junior boards have 6 flash partitions, normal ones 8.
#pragma once

// 1 when the device has a junior board, else 0 (reads /etc.defaults/kivoinfo.conf and
// /proc/sys/kernel/kivo_hw_version).
int KIVOIsJuniorModel();

namespace kivo {

// The decision itself. unique: the model identifier, or null when it cannot be read.
// hwVersion: the first line of the hardware version file with its last character dropped, or
// null when the file cannot be read.
bool IsJuniorBoard(const char* unique, const char* hwVersion);

}  // namespace kivo
