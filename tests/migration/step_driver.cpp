// Runs steps of the two step tables by name, for the crash tests, which break one step at each
// of its system calls:
//
//   migration_step_driver [--window] Step...
//
// With --window the steps run between two marker calls write(-1, ...), which fail harmlessly and
// tell a tracer (/.sim/bin/crashpoint --window) where they start and end. Exit status 0 when
// every step succeeded, 1 when one failed, 2 for a step that is in neither table.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "migration/config_runner.h"

namespace {

const UPDT_CONFIG_STEP* FindStep(const char* name) {
    for (const UPDT_CONFIG_STEP* table : {UpdateStepTable, MigrateStepTable}) {
        for (const UPDT_CONFIG_STEP* record = table; record->step != nullptr; ++record) {
            if (std::strcmp(kivo::StepName(record), name) == 0) return record;
        }
    }
    return nullptr;
}

void Marker(std::string_view text) {
    (void)!write(-1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    bool window = false;
    std::vector<const UPDT_CONFIG_STEP*> steps;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--window") == 0) {
            window = true;
            continue;
        }
        const UPDT_CONFIG_STEP* step = FindStep(argv[i]);
        if (step == nullptr) {
            std::fprintf(stderr, "no step %s in the tables\n", argv[i]);
            return 2;
        }
        steps.push_back(step);
    }
    if (window) Marker("kivo-steps-begin");
    bool failed = false;
    for (const UPDT_CONFIG_STEP* step : steps) failed = step->step() < 0 || failed;
    if (window) Marker("kivo-steps-end");
    return failed ? 1 : 0;
}
