/*
 * Holds the step table and walks it against g_Version, so an upgrade from 1.0.22 runs both steps
 * and one from 1.0.23 runs neither.
 */
#include "mailupdater/upgrade_list.h"

#include "corelib/log.h"
#include "mailupdater/mail_log_db.h"

Version g_Version = {-1, -1, -1};

// The move comes first because the conversion looks only at the new path.
constexpr Updater g_UpgradeList[3] = {
    {"Move mail log db", MoveMailLogDB, {1, 0, 23}},
    {"Mail Log DB Update", LogDBUpdate, {1, 0, 23}},
    {nullptr, nullptr, {0, 0, 0}},
};

void ExecUpgradeList() {
    for (const Updater* step = g_UpgradeList; step->UpdaterFun != nullptr; ++step) {
        if (!(step->version > g_Version)) continue;
        if (step->UpdaterFun() < 0) {
            KIVO_LOG_ERR("%s:%d %s fail", step->szUpgradeDesc);
        }
    }
}
