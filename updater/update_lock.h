// One update at a time on the appliance: every run that writes the flash, stages a package,
// migrates the configuration or checks the disk holds an exclusive flock on
// /var/run/kivoupdate.lock from before its first status record to its exit. A run that finds
// the lock held by another run waits a little (a help run holds it for a moment) and then
// refuses; a run that cannot have the lock at all (no /var/run at boot, a read-only one) goes on
// without it, as it would on an appliance without the lock.
//
// Nobody else may own the lock file: it is opened without following links and without blocking,
// and used only when it is a regular file of the updater's user with one link; anything else at
// the name is removed (a folder with something in it is moved aside whole) and the file made
// anew, exclusively. A name that cannot be cleared is treated as a lock held by another run: the
// run waits and then refuses, for a second run would meet it too and both would go on unguarded. It
// is only ever opened for reading, so a lock file made before /var/run became read-only still
// serves, and nothing is ever written through the name. In a /var/run that anyone may write to this
// is still safe, and with the sticky bit (as on systems where /var/run is a /tmp-like folder) no
// other user can remove or rename the updater's file either; without it they could, which is
// logged. The file is never deleted, so two runs always lock the same file, and it is
// close-on-exec, so no program the updater starts keeps it locked after the updater has ended.
#pragma once

#include <chrono>

#include "corelib/file_handle.h"

inline constexpr char kUpdateLockDirectory[] = "/var/run";
inline constexpr char kUpdateLockName[] = "kivoupdate.lock";

namespace kivo {

class UpdateLock {
  public:
    enum class Result {
        kHeld,         // this process holds the lock until it ends (or the object goes)
        kBusy,         // another process held it for the whole wait
        kOccupied,     // something that is not the lock file takes its name and stays (logged)
        kUnavailable,  // no lock can be had here (the reason is logged)
    };

    UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // Takes the lock, trying again while another process holds it, until the wait is over.
    [[nodiscard]] Result Acquire(std::chrono::milliseconds wait);

  private:
    [[nodiscard]] Result TryOnce(int directory);

    Fd fd_;
};

}  // namespace kivo
