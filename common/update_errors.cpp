/*
 * Turns an update error number into its fixed name by using the number as the index into a
 * constant table, with a range check in front of the lookup.
 */
#include "common/update_errors.h"

#include <array>
#include <cstddef>

namespace {

// The position of an entry is its error number, so a name inserted or removed in the middle shifts
// every later one; the trailing numbers only help to count. More names than kUpdateErrorCount do
// not compile, but fewer do: the remaining elements become null pointers. Names repeat (13, 26 and
// 33 are all "error_patch"), so a name cannot be turned back into one number.
constexpr std::array<const char*, kUpdateErrorCount> kUpdateErrorNames = {
    "upgrade_success",                      // 0
    "error_dirop",                          // 1
    "error_dirop",                          // 2
    "error_dirop",                          // 3
    "error_bootmediaop",                    // 4
    "error_bootmediaop",                    // 5
    "error_read_ver",                       // 6
    "error_read_patch_ver",                 // 7
    "error_read_mod",                       // 8
    "error_read_patch_mod",                 // 9
    "error_version",                        // 10
    "error_model",                          // 11
    "error_company",                        // 12
    "error_patch",                          // 13
    "error_update_unknown",                 // 14
    "error_bkp_bootmedia",                  // 15
    "error_bootmedia_space",                // 16
    "error_update_unknown",                 // 17
    "error_bootmediaop",                    // 18
    "error_bootmediaop",                    // 19
    "error_update_unknown",                 // 20
    "error_update_unknown",                 // 21
    "error_update_unknown",                 // 22
    "error_memory",                         // 23
    "error_reboot",                         // 24
    "error_ha_remote",                      // 25
    "error_patch",                          // 26
    "error_update_unknown",                 // 27
    "error_update_unknown",                 // 28
    "error_update_unknown",                 // 29
    "error_update_unknown",                 // 30
    "error_update_unknown",                 // 31
    "error_mkfs",                           // 32
    "error_patch",                          // 33
    "error_mkfs",                           // 34
    "error_mkfs",                           // 35
    "error_update_unknown",                 // 36
    "error_update_unknown",                 // 37
    "error_update_unknown",                 // 38
    "error_update_unknown",                 // 39
    "error_update_unknown",                 // 40
    "error_apply_lock",                     // 41
    "error_update_unknown",                 // 42
    "error_update_unknown",                 // 43
    "error_update_unknown",                 // 44
    "error_update_unknown",                 // 45
    "error_download",                       // 46
    "error_update_unknown",                 // 47
    "error_upgrade_local_volume_abnormal",  // 48
    "error_ha_is_not_healthy",              // 49
    "error_update_unknown",                 // 50
};

}  // namespace

// Null means the number lies outside the table, while a number inside it without a name of its
// own, such as 17, gives "error_update_unknown". The result points to a string literal: it stays
// valid for the whole run and must not be freed.
const char* UPDTErrorName(int number) {
    // Must come before the lookup, as operator[] of std::array need not check its index and -1
    // cast to std::size_t would become the largest value of that type.
    if (number < 0 || number >= kUpdateErrorCount) return nullptr;
    return kUpdateErrorNames[static_cast<std::size_t>(number)];
}
