// The demo's update on the emulated board (kivo-demo --board): the appliance build's updater on
// the board's CPU, its kernel with the flash driver extensions and its NOR flash, with the
// progress bar drawn from the board's progress records as they come; then the FIS directory
// before and after, the board kernel's partition list at the next boot beside it, the update
// log, the system log and the result, all read from the board's flash and disk images.
#pragma once

#include "flashsim/flash_layout.h"

namespace kivo::board {

// The update of build 1000 to build 1001, whose kernel needs one erase block more than its
// partition has, on the normal or the junior board. 0 when the update completed and the board's
// kernel found the partitions the updater wrote, else 1.
int BoardDemo(sim::Board board, bool inPlace);

}  // namespace kivo::board
