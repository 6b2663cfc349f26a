// The package's own boot loader update script.
#pragma once

// Runs "uboot_do_upd.sh" from the current directory (the package directory) with /bin/sh when
// the package has it. 0 when there is no script or it ran, whatever its exit status; negative
// when the shell could not be started.
int KIVORedBootUpdCheckAndApply();
