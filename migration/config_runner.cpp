/*
 * Decides which migration steps run for a previous build and a boot event. UPDTUpdateConfig turns
 * the event keyword and the version file's buildnumber into numbers, UPDTRunSteps picks one or
 * both step tables, RunStepTables walks them, and UPDTRunStep decides on each record. A failing
 * step does not stop the walk; it only makes the final result -1.
 */
#include "migration/config_runner.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

struct EventKeyword {
    const char* keyword;
    KIVO_BOOT_EVENT event;
};

// Matched exactly, in this order.
constexpr std::array<EventKeyword, 5> kEventKeywords = {{
    {"before_service_start", BOOT_E_BEFORE_SERVICE_START},
    {"before_network_start", BOOT_E_BEFORE_NETWORK_START},
    {"before_space_assemble", BOOT_E_BEFORE_SPACE_ASSEMBLE},
    {"before_scemd_start", BOOT_E_BEFORE_SCEMD_START},
    {"all", BOOT_E_BOOT_EVENT_ALL},
}};

// Returns 0 for an unknown keyword, which the caller refuses, so no listed event may have the
// value 0.
int EventOf(const char* keyword) {
    for (const auto& entry : kEventKeywords) {
        if (std::strcmp(entry.keyword, keyword) == 0) return entry.event;
    }
    return 0;
}

// A signed decimal as the C library reads it: leading blanks, one sign, digits up to the first
// other character; no digits gives 0. Values beyond 32 bits are clamped.
long ParseBuild(const char* text) {
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    // Where long has 64 bits, 4294967297 would shrink to 1 in the caller's cast to 32 bits and
    // make old steps run; clamped, it becomes 2147483647.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

}  // namespace

namespace kivo {

int RunStepTables(const UPDT_CONFIG_STEP* first, const UPDT_CONFIG_STEP* second,
                  std::uint32_t previousBuild, int event) {
    bool failed = false;
    for (const UPDT_CONFIG_STEP* table : {first, second}) {
        if (table == nullptr) continue;
        // The record with a null step ends the table; without one the walk would run past the
        // array.
        for (const UPDT_CONFIG_STEP* record = table; record->step != nullptr; ++record) {
            if (UPDTRunStep(record, previousBuild, event) < 0) failed = true;
        }
    }
    return failed ? -1 : 0;
}

}  // namespace kivo

int UPDTRunStep(const UPDT_CONFIG_STEP* pStep, std::uint32_t previousBuild, int event) {
    if (pStep == nullptr) return -1;
    // The wildcard is the requested event, not the record's: a run for "all" matches each record,
    // but a record marked BOOT_E_BOOT_EVENT_ALL matches only such a run.
    const bool eventMatches = event == BOOT_E_BOOT_EVENT_ALL || event == pStep->event;
    // Build 0 marks a step that ignores the previous build; the comparison further down would skip
    // it for any previous build above 0.
    if (pStep->build == 0) {
        if (!eventMatches) return 0;
        if (pStep->step() < 0) {
            KIVO_LOG_ERR("%s:%d failed to update config for version: %d",
                         static_cast<int>(previousBuild));
            return -1;
        }
        return 0;
    }
    // Equal builds still run: for a record of build 100, previous builds 99 and 100 run the step
    // and 101 skips it.
    if (previousBuild > pStep->build || !eventMatches) return 0;
    KIVO_LOG_ERR("%s:%d update config for version: %d", static_cast<int>(pStep->build));
    return pStep->step() < 0 ? -1 : 0;
}

int UPDTRunSteps(std::uint32_t previousBuild, int event, int fWalkBoth) {
    return kivo::RunStepTables(UpdateStepTable, fWalkBoth != 0 ? MigrateStepTable : nullptr,
                               previousBuild, event);
}

int UPDTUpdateConfig(const char* szVersionFile, const char* szEvent, int fWalkBoth) {
    if (szVersionFile == nullptr || szVersionFile[0] == '\0' || szEvent == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return -1;
    }
    const int event = EventOf(szEvent);
    if (event == 0) {
        KIVO_LOG_ERR("%s:%d bad parameters: %s", szEvent);
        return -1;
    }
    char buildText[64] = "";
    if (KVLIBCFileGetKeyValue(szVersionFile, "buildnumber", buildText, sizeof buildText, 0) < 1) {
        KIVO_LOG_ERR("%s:%d failed to get buildnumber from %s", szVersionFile);
        return -1;
    }
    const long build = ParseBuild(buildText);
    // Text without leading digits parses to 0 and is refused like a literal 0, while "12abc"
    // passes as 12.
    if (build == 0) {
        KIVO_LOG_ERR("%s:%d bad original version number: %s, event: %s", buildText, szEvent);
        return -1;
    }
    KIVO_LOG_ERR("%s:%d Original version number before upgrade: %s, event: %s", buildText,
                 szEvent);
    // A negative build compares above every registered build: only the every-build steps run.
    return UPDTRunSteps(static_cast<std::uint32_t>(build), event, fWalkBoth) == 0 ? 0 : -1;
}
