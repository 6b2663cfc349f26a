// One update at a time on the appliance: every run that writes the flash, stages a package or
// migrates the configuration holds an exclusive flock on /var/run/kivoupdate.lock from before
// its first status record to its exit.
//
// The lock lives in /var/run because only root can create, remove or rename entries there: no
// other user can pre-create the file (and hold a lock on it), swap it for a link or move it
// away, as anyone could in /tmp or in a /tmp/lock that anyone may plant. The file is opened
// without following links and used only when it is a regular root file with one link; anything
// else in its place is removed first. It is never deleted, so two runs always lock the same
// file, and it is close-on-exec, so no program the updater starts keeps it locked after the
// updater has ended.
#pragma once

#include "corelib/file_handle.h"

inline constexpr char kUpdateLockDirectory[] = "/var/run";
inline constexpr char kUpdateLockName[] = "kivoupdate.lock";

namespace kivo {

class UpdateLock {
  public:
    enum class Result {
        kHeld,    // this process holds the lock until it ends (or the object goes)
        kBusy,    // another process holds it
        kFailed,  // the lock file cannot be used (logged)
    };

    UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // Takes the lock without waiting.
    [[nodiscard]] Result Acquire();

  private:
    Fd fd_;
};

}  // namespace kivo
