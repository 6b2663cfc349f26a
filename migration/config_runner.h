// The configuration migration: version-keyed steps run at boot events.
//
// Each step converts some configuration of an earlier release into the current form. It is
// registered with the last previous build that needs it (0: every build) and the boot event at
// which it runs. The runner reads the previous build from a version file and runs, in stored
// table order, every step whose build and event match; a failed step never stops the walk.
#pragma once

#include <cstdint>

enum KIVO_BOOT_EVENT : std::int32_t {
    BOOT_E_BEFORE_NETWORK_START = 1,
    BOOT_E_BEFORE_SPACE_ASSEMBLE = 2,
    BOOT_E_BEFORE_SCEMD_START = 3,
    BOOT_E_BEFORE_SERVICE_START = 4,
    BOOT_E_BOOT_EVENT_ALL = 5,
};

struct UPDT_CONFIG_STEP {
    std::uint32_t build;  // last previous build that needs the step; 0 = every build
    int (*step)();        // negative result: failure
    std::int32_t event;   // KIVO_BOOT_EVENT at which the step runs
};

// The two step tables, each closed by a record whose step is empty.
extern const UPDT_CONFIG_STEP UpdateStepTable[];
extern const UPDT_CONFIG_STEP MigrateStepTable[];

// Runs the steps due for the previous build read from the version file and the event keyword;
// walks MigrateStepTable too when fWalkBoth is set. 0 when every step that ran succeeded; -1 on
// a bad argument, an unusable version file or any failed step.
int UPDTUpdateConfig(const char* szVersionFile, const char* szEvent, int fWalkBoth);
// Walks the tables for a previous build and event value. 0 or -1.
int UPDTRunSteps(std::uint32_t previousBuild, int event, int fWalkBoth);
// Runs one record if it applies. 0 when skipped or succeeded, -1 when it ran and failed or the
// record is missing.
int UPDTRunStep(const UPDT_CONFIG_STEP* pStep, std::uint32_t previousBuild, int event);

namespace kivo {

// The name of the step of a record of UpdateStepTable or MigrateStepTable; none for a terminator
// or a record of neither table.
const char* StepName(const UPDT_CONFIG_STEP* record);

// The walk of UPDTRunSteps over given tables (each closed by an empty step).
int RunStepTables(const UPDT_CONFIG_STEP* first, const UPDT_CONFIG_STEP* second,
                  std::uint32_t previousBuild, int event);

}  // namespace kivo
