// The parameter table of a task: the key of every task field in the task store, whether it is
// stored and required, its default text and how its value text is read and written. Both
// conversions between a task and its key-value texts are driven by this one table.
//
// Value texts: signed numbers "%ld", unsigned numbers "%lu" (the whole text must be a decimal
// number that fits 32 bits), enumerations by name (state "disabled", "enabled", "NotExisted";
// type "once", "daily", "weekly", "monthly", "yearly"), text as it is (cut to the field size when
// read), and the command as standard Base64 of its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "services/tasks/task_scheduler.h"

namespace kivo {

enum class TaskParamKind { kSigned, kUnsigned, kText, kState, kType, kCommand };

struct TaskParam {
    std::string_view key;  // a literal: its data() is NUL-terminated
    bool stored;    // written to the task store
    bool required;  // a stored task without it cannot be read
    const char* defaultText;
    TaskParamKind kind;
    std::size_t offset;  // of the field in KIVO_SCHED_TASK
    std::size_t size;    // of a text field
};

inline constexpr std::size_t kTaskParamCount = 31;

// The table, in its fixed order.
const std::array<TaskParam, kTaskParamCount>& TaskParams();

// The row of a key, or -1. The hint is the row expected next (stored tasks list their keys in
// table order), tried before the others.
int TaskParamIndex(std::string_view key, int hint = 0);

// The value texts of one task by row; an absent value is none.
using TaskValues = std::array<std::optional<std::string_view>, kTaskParamCount>;

// What TaskFromValues fills: every field, or only what the crontab and the next trigger time
// need (numbers, enumerations and week). Every value is checked either way, so a task that one
// reading refuses the other refuses too.
enum class TaskFill { kAll, kScheduleOnly };

// How the command value is given: Base64 as in the store, or plain text.
enum class CommandText { kBase64, kPlain };

// Fills a task from value texts: a missing required value fails ("Get hash value failed."),
// a missing optional one takes its default text; a value that cannot be read fails
// (ERR_FORMAT_ERROR, "parm_table[%d].fnFromHashStr failed."); a command that is not Base64 or does
// not fit fails ("Base64 decoding failed."). 0 or -1 (logged).
int TaskFromValues(const TaskValues& values, KIVO_SCHED_TASK* pTask, TaskFill fill,
                   CommandText command);

// Appends the task as a store section: "[<id>]" and a "key=value" line for every stored row in
// table order, the command in Base64. A text holding a line break cannot be stored
// ("parm_table[%d].ToHashStr failed.", ERR_BAD_PARAMETERS): it would start a line of its own.
// 0 or -1 (logged).
int AppendTaskSection(std::string& out, const KIVO_SCHED_TASK& task);

// The state and type names; none for a value that has no name.
const char* TaskStateName(int state);
const char* TaskTypeName(int type);

}  // namespace kivo
