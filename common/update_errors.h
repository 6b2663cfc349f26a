// Update error numbers: the exit status of an update run and the negated value of its final
// progress record.
#pragma once

enum UPDT_ERROR : int {
    UPDT_SUCCESS = 0,
    UPDT_ERR_OPEN_START_DIR = 1,        // error_dirop: current directory cannot be opened
    UPDT_ERR_RETURN_START_DIR = 2,      // error_dirop: return to the start directory failed
    UPDT_ERR_ENTER_PACKAGE_DIR = 3,     // error_dirop: package directory cannot be entered
    UPDT_ERR_MOUNT_DISK_ROOT = 5,       // error_bootmediaop: disk system cannot be mounted
    UPDT_ERR_READ_VERSION = 6,          // error_read_ver: installed VERSION unusable
    UPDT_ERR_READ_PATCH_VERSION = 7,    // error_read_patch_ver: package VERSION unusable
    UPDT_ERR_READ_MODEL = 8,            // error_read_mod: installed unique missing
    UPDT_ERR_READ_PATCH_MODEL = 9,      // error_read_patch_mod: package unique missing
    UPDT_ERR_VERSION = 10,              // error_version: package build not newer
    UPDT_ERR_COMPANY = 12,              // error_company: model identifiers differ
    UPDT_ERR_MAJOR_VERSION = 13,        // error_patch: a major version below 2
    UPDT_ERR_BACKUP_BOOTMEDIA = 15,     // error_bkp_bootmedia: flash backup failed
    UPDT_ERR_BOOTMEDIA_SPACE = 16,      // error_bootmedia_space: no memory or no room
    UPDT_ERR_READ_FIS = 18,             // error_bootmediaop: FIS directory cannot be read
    UPDT_ERR_BOOTMEDIA_OP = 19,         // error_bootmediaop: boot loader check or planning
    UPDT_ERR_UPDATE_UNKNOWN = 20,       // error_update_unknown: writing failed, or too old
    UPDT_ERR_MEMORY = 23,               // error_memory: flash driver buffer
    UPDT_ERR_STAGING = 26,              // error_patch: staging of the system archive failed
    UPDT_ERR_APPLY_LOCK = 41,           // error_apply_lock: another update holds the update lock
};

inline constexpr int kUpdateErrorCount = 51;

// The symbolic name of an update error number (0 to 50), or none outside the table.
const char* UPDTErrorName(int number);
