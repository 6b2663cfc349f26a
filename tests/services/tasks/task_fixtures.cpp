/*
 * Builds the exact crontab line and store section that tests seed files with and compare against,
 * so a changed byte here changes both input and expectation.
 */
#include "task_fixtures.h"

#include "corelib/base64.h"

namespace kivo::test {

std::string TaskCronLine(const std::string& fields, int id) {
    return fields + "\troot\t/tmp/kivoschedtask --run id=" + std::to_string(id) + "\n";
}

std::string StoredTask(int id, const std::string& state) {
    const std::string n = std::to_string(id);
    // The id doubles as the run hour: StoredTask(2) runs at 02:00. An id above 23 would give an
    // hour outside the day.
    return "[" + n + "]\nid=" + n +
           "\ncan edit owner=1\ncan edit name=1\nlistable=1\ncan run from ui=1\n"
           "can delete from ui=1\ncan edit from ui=1\ncan run app same time=1\n"
           "can run task same time=0\nsimple edit form=0\nowner=0\nstart year=2020\n"
           "start month=1\nstart day=1\nrun hour=" +
           n + "\nrun min=0\nrepeat hour=0\nlast work hour=0\nname=Task " + n +
           "\nedit form=\nedit dialog=KIVO.KDS.TaskScheduler.EditDialog\napp=KIVO.KDS.Test\n"
           "app name=#test:app#\napp args=\naction=#test:action#\nweek=1111111\ncmd=" +
           Base64Encode("/bin/echo task " + n) + "\nstate=" + state + "\ntype=daily\n";
}

}  // namespace kivo::test
