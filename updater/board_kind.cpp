/*
 * Tells junior boards from normal ones by two texts: the model identifier in the defaults file and
 * the first line of the hardware version file. KIVOIsJuniorModel only reads them and passes them
 * on, with null for an unreadable version line; IsJuniorBoard decides without touching any file.
 */
#include "updater/board_kind.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/appliance_kernel.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"

namespace {

constexpr char kDefaultsInfo[] = "/etc.defaults/kivoinfo.conf";

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

namespace kivo {

bool IsJuniorBoard(const char* unique, const char* hwVersion) {
    if (unique == nullptr || std::strlen(unique) < 6) return false;
    const std::string_view model(unique);
    // The identifier alone settles these models, so the hardware version may be null here. Other
    // models need a version ending in "-j".
    if (model.starts_with("sdkdebug") || EndsWith(model, "_junior")) return true;
    if (hwVersion == nullptr || std::strlen(hwVersion) <= 1) return false;
    return EndsWith(hwVersion, "-j");
}

}  // namespace kivo

int KIVOIsJuniorModel() {
    char unique[100] = "";
    if (KVLIBCFileGetKeyValue(kDefaultsInfo, "unique", unique, sizeof unique, 0) <= 0) return 0;
    if (std::strlen(unique) < 6) return 0;

    char line[100] = "";
    const char* hwVersion = nullptr;
    kivo::File file(std::fopen(kKernelHardwareVersion, "r"));
    if (file && std::fgets(line, sizeof line, file.get()) != nullptr) {
        const size_t length = std::strlen(line);
        if (length > 0) line[length - 1] = '\0';  // the line end
        hwVersion = line;
    }
    return kivo::IsJuniorBoard(unique, hwVersion) ? 1 : 0;
}
