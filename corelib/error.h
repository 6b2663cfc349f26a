// Process-wide error record and the KIVOERR code table.
//
// Library operations report failure twice: by their return value and by recording why in one
// process-wide record (code, module, line). The record is only ever overwritten at failure sites;
// a success leaves the last failure in place.
#pragma once

#include <cstdint>
#include <string_view>

// The code table, written once: name and value, in the order of the code runs.
#define KIVOERR_TABLE(X) \
    /* run from 0x0000, 62 codes */ \
    X(ERR_SUCCESS, 0x0000) \
    X(ERR_NOT_ENOUGH_MEMORY, 0x0100) \
    X(ERR_OUT_OF_MEMORY, 0x0200) \
    X(ERR_ACCESS_DENIED, 0x0300) \
    X(ERR_LOCK_FAILED, 0x0400) \
    X(ERR_UNLOCK_FAILED, 0x0500) \
    X(ERR_PATH_NOT_FOUND, 0x0600) \
    X(ERR_FILE_NOT_FOUND, 0x0700) \
    X(ERR_FILE_EXISTS, 0x0800) \
    X(ERR_OPEN_FAILED, 0x0900) \
    X(ERR_READ_FAILED, 0x0A00) \
    X(ERR_WRITE_FAILED, 0x0B00) \
    X(ERR_CREATE_FAILED, 0x0C00) \
    X(ERR_BAD_PARAMETERS, 0x0D00) \
    X(ERR_INVALID_SERVERNAME, 0x0E00) \
    X(ERR_INVALID_DOMAINNAME, 0x0F00) \
    X(ERR_INVALID_NETNAME, 0x1000) \
    X(ERR_SERVER_UNREACHABLE, 0x1100) \
    X(ERR_INVALID_SHARENAME, 0x1200) \
    X(ERR_SHARE_EXISTS, 0x1300) \
    X(ERR_NO_SUCH_SHARE, 0x1400) \
    X(ERR_TOO_MANY_SHARES, 0x1500) \
    X(ERR_INVALID_GROUPNAME, 0x1600) \
    X(ERR_GROUP_EXISTS, 0x1700) \
    X(ERR_NO_SUCH_GROUP, 0x1800) \
    X(ERR_TOO_MANY_GROUPS, 0x1900) \
    X(ERR_INVALID_USERNAME, 0x1A00) \
    X(ERR_INVALID_PASSWORDNAME, 0x1B00) \
    X(ERR_USER_EXISTS, 0x1C00) \
    X(ERR_NO_SUCH_USER, 0x1D00) \
    X(ERR_WRONG_PASSWORD, 0x1E00) \
    X(ERR_TOO_MANY_USERS, 0x1F00) \
    X(ERR_KEY_NOT_FOUND, 0x2000) \
    X(ERR_KEY_EXISTS, 0x2100) \
    X(ERR_SECTION_NOT_FOUND, 0x2200) \
    X(ERR_SECTION_EXISTS, 0x2300) \
    X(ERR_NOT_ENOUGH_QUOTA, 0x2400) \
    X(ERR_NOT_ENOUGH_VOLUME_SPACE, 0x2500) \
    X(ERR_SEEK_FAILED, 0x2600) \
    X(ERR_STAT_FAILED, 0x2700) \
    X(ERR_RENAME_FAILED, 0x2800) \
    X(ERR_NOT_ENOUGH_SPACE, 0x2900) \
    X(ERR_OP_FAILURE, 0x2A00) \
    X(ERR_DEV_UNCONFIG, 0x2B00) \
    X(ERR_DEV_UNMOUNTED, 0x2C00) \
    X(ERR_OP_UNREGISTERED, 0x2D00) \
    X(ERR_TIMER_EXPIRED, 0x2E00) \
    X(ERR_USER_BATCH_CONFLICT, 0x2F00) \
    X(ERR_READ_GEO, 0x3000) \
    X(ERR_USAGE, 0x3100) \
    X(ERR_UPDATE_OFFSET, 0x3200) \
    X(ERR_CHECKSUM, 0x3300) \
    X(ERR_OPEN_RAWDEVICE, 0x3400) \
    X(ERR_OPEN_OPTFILE, 0x3500) \
    X(ERR_READ_RAWDEVICE, 0x3600) \
    X(ERR_WRITE_RAWDEVICE, 0x3700) \
    X(ERR_BADPATCH, 0x3800) \
    X(ERR_REMOVE_FAILED, 0x3900) \
    X(ERR_MOVE_FAILED, 0x3A00) \
    X(ERR_COPY_FAILED, 0x3B00) \
    X(ERR_MKDIR_FAILED, 0x3C00) \
    X(ERR_MMAP_FAILED, 0x3D00) \
    /* run from 0x4000, 1 codes */ \
    X(ERR_FORMAT_ERROR, 0x4000) \
    /* run from 0x5000, 7 codes */ \
    X(ERR_NO_BACKUP_SET, 0x5000) \
    X(ERR_NO_DEST_ID, 0x5100) \
    X(ERR_BACKUP_INFO_FAIL, 0x5200) \
    X(ERR_BAD_DEST_PATH, 0x5300) \
    X(ERR_RM_SHM_FAIL, 0x5400) \
    X(ERR_EXPORT_APPLICATION, 0x5500) \
    X(ERR_IMPORT_APPLICATION, 0x5600) \
    /* run from 0x6000, 14 codes */ \
    X(ERR_NO_VOLUME_ID, 0x6000) \
    X(ERR_NO_DISK_ID, 0x6100) \
    X(ERR_NOT_ENOUGH_SD, 0x6200) \
    X(ERR_SD_SIZE_NOT_ALIGN, 0x6300) \
    X(ERR_DEVICE_BUSY, 0x6400) \
    X(ERR_INVALID_SD, 0x6500) \
    X(ERR_FORMAT_FAIL, 0x6600) \
    X(ERR_CANNOT_REBUILD_DISK, 0x6700) \
    X(ERR_BROKEN_RAID_CONF, 0x6800) \
    X(ERR_DISK_TOO_SMALL, 0x6900) \
    X(ERR_CANNOT_GET_MNTINFO, 0x6A00) \
    X(ERR_BROKEN_DISK_INFO, 0x6B00) \
    X(ERR_DISK_IO_FAILED, 0x6C00) \
    X(ERR_BAD_DISKSECTOR, 0x6D00) \
    /* run from 0x7100, 11 codes */ \
    X(ERR_UDPD_INVALID_HANDLE, 0x7100) \
    X(ERR_UDPD_RUNNING_HANDLE, 0x7200) \
    X(ERR_UDPD_INVALID_EVENT, 0x7300) \
    X(ERR_UDPD_INVALID_PARAMETER, 0x7400) \
    X(ERR_UDPD_EXIT_ABNORMAL, 0x7500) \
    X(ERR_UDPD_NOT_ENOUGH_SPACE, 0x7600) \
    X(ERR_UDPD_TIMEOUT, 0x7700) \
    X(ERR_UDPD_INIT_FAIL, 0x7800) \
    X(ERR_UDPD_SEND_FAIL, 0x7900) \
    X(ERR_UDPD_RECV_FAIL, 0x7A00) \
    X(ERR_MANUTIL_PERM, 0x7B00) \
    /* run from 0x8000, 5 codes */ \
    X(ERR_UNKNOWN, 0x8000) \
    X(ERR_SYS_UNKNOWN, 0x8100) \
    X(ERR_VOLUME_SIZE_TOO_LARGE, 0x8200) \
    X(ERR_VOLUME_NOT_FOUND, 0x8300) \
    X(ERR_VOLUME_READ_ONLY, 0x8400) \
    /* run from 0x9000, 11 codes */ \
    X(ERR_YP_BIND, 0x9000) \
    X(ERR_QUOTA_NOT_FOUND, 0x9100) \
    X(ERR_QUOTA_PARAM_INVALID, 0x9200) \
    X(ERR_QUOTA_MOUNTING, 0x9300) \
    X(ERR_QUOTA_QUOTACHECK, 0x9400) \
    X(ERR_QUOTA_QUOTAON, 0x9500) \
    X(ERR_QUOTA_QUOTAOFF, 0x9600) \
    X(ERR_FORK_FAIL, 0x9700) \
    X(ERR_RAID_ENUM_FAIL, 0x9800) \
    X(ERR_ENUM_FAIL, 0x9900) \
    X(ERR_INVALID_PATHNAME, 0x9A00) \
    /* run from 0xA000, 10 codes */ \
    X(ERR_NOT_DIRECTORY, 0xA000) \
    X(ERR_DIRECTORY_NOT_EXISTS, 0xA100) \
    X(ERR_IS_DIRECTORY, 0xA200) \
    X(ERR_PATH_CONFLICT, 0xA300) \
    X(ERR_FAT_FILESIZE_TOO_LARGE, 0xA400) \
    X(ERR_FAT_FILENAME_ILLEGAL, 0xA500) \
    X(ERR_USER_CANCEL, 0xA600) \
    X(ERR_INTERRUPTED, 0xA700) \
    X(ERR_ENCKEY_VERIFY, 0xA800) \
    X(ERR_ENCKEY_LOST, 0xA900) \
    /* run from 0xB000, 20 codes */ \
    X(ERR_BDB_FILE_DEPRECATED, 0xB000) \
    X(ERR_BDB_FILE_BAD_FORMAT, 0xB100) \
    X(ERR_BDB_GET_FAILED, 0xB200) \
    X(ERR_BDB_SET_FAILED, 0xB300) \
    X(ERR_BDB_DELETE_FAILED, 0xB400) \
    X(ERR_BDB_CURSOR_FINISH, 0xB500) \
    X(ERR_NO_SUCH_FTYPE, 0xB600) \
    X(ERR_RESERVED_GROUP, 0xB700) \
    X(ERR_RESERVED_USER, 0xB800) \
    X(ERR_LOOKUP_DOMAIN_GROUP, 0xB900) \
    X(ERR_LOOKUP_DOMAIN_USER, 0xBA00) \
    X(ERR_INTERFACE_EXISTS, 0xBB00) \
    X(ERR_NO_SUCH_INTERFACE, 0xBC00) \
    X(ERR_TOO_MANY_INTERFACE, 0xBD00) \
    X(ERR_INVALID_PATH, 0xBE00) \
    X(ERR_SIZE_TOO_SMALL, 0xBF00) \
    X(ERR_NAME_EXISTS, 0xC000) \
    X(ERR_EXCEED_ISCSI_SIZE_IN_VOLUME, 0xC100) \
    X(ERR_FS_NOT_FOUND, 0xC200) \
    X(ERR_NAME_TOO_LONG, 0xC300) \
    /* run from 0xD000, 15 codes */ \
    X(ERR_SERVICE_EXISTS, 0xD000) \
    X(ERR_SERVICE_NOT_EXISTS, 0xD100) \
    X(ERR_SERVICE_NOT_SET, 0xD200) \
    X(ERR_SERVICE_INVALID, 0xD300) \
    X(ERR_SERVICE_SCRIPT, 0xD400) \
    X(ERR_SERVICE_RMSHARE, 0xD500) \
    X(ERR_KIVOACL_NOT_VALID_TO_CHG, 0xD600) \
    X(ERR_KIVOACL_NOT_SUPPORT, 0xD700) \
    X(ERR_KIVOACL_NO_PERM, 0xD800) \
    X(ERR_NOT_SUPPORT, 0xD900) \
    X(ERR_DISK_IN_USE, 0xDA00) \
    X(ERR_LOOKUP_DOMAIN_SID, 0xDB00) \
    X(ERR_NOT_ENOUGH_VALID_ADMIN, 0xDC00) \
    X(ERR_SPACE_BUILDING_FOREGROUND, 0xDD00) \
    X(ERR_AUTH_TYPE, 0xDE00)

enum KIVOERR : std::int32_t {
#define KIVOERR_ENUMERATOR(name, value) name = (value),
    KIVOERR_TABLE(KIVOERR_ENUMERATOR)
#undef KIVOERR_ENUMERATOR
};

// Sets code, module and line; returns the code so it can end a return statement.
int KVLIBCErrorSetAt(int code, const char* szModule, int line);
// Sets the code alone; the module becomes none and the line 0.
void KVLIBCErrorSet(int code);
int KVLIBCErrorCode();
const char* KVLIBCErrorFile();
int KVLIBCErrorLine();

// Appends the text and a newline to the file (created when missing), flushed and synced.
// 0, or -1 with the error recorded.
int KVLIBCErrorLogSet(const char* szPath, const char* szText);
// Empties (or creates) the file; records nothing.
void KVLIBCErrorLogClear(const char* szPath);

// The name of a code ("ERR_KEY_NOT_FOUND"), or none for a value that is not a code.
const char* KVLIBIErrorName(int code);

namespace kivo {

// Appends the text and a newline to an open log file in one write, then syncs it. 0, or -1 with
// the error recorded (ERR_WRITE_FAILED, ERR_OUT_OF_MEMORY).
int AppendLogLine(int fd, std::string_view text);

}  // namespace kivo

// Records a failure at the calling site. KIVO_MODULE is the source file's base name, defined by
// the build for every source file.
#define KIVO_ERROR(code) KVLIBCErrorSetAt((code), KIVO_MODULE, __LINE__)
