// Task store and crontab texts shared by the task scheduler's appliance tests.
#pragma once

#include <string>

namespace kivo::test {

inline const std::string kCrontabHeader = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";

// The crontab line of task id with its minute-to-weekday fields.
std::string TaskCronLine(const std::string& fields, int id);

// A stored task section: daily at <id>:00, running "/bin/echo task <id>", enabled or not.
std::string StoredTask(int id, const std::string& state = "enabled");

}  // namespace kivo::test
