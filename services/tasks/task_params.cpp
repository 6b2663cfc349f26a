#include "services/tasks/task_params.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "corelib/base64.h"
#include "corelib/error.h"
#include "corelib/log.h"

namespace kivo {

namespace {

using Kind = TaskParamKind;

constexpr std::array<TaskParam, kTaskParamCount> kTaskParams = {{
    {"id", true, true, "-1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, id), 0},
    {"backend", false, false, "-1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, backend), 0},
    {"can edit owner", true, false, "1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, canEditOwner), 0},
    {"can edit name", true, false, "1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, canEditName), 0},
    {"listable", true, false, "1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, listable), 0},
    {"can run from ui", true, false, "1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, canRunFromUI),
     0},
    {"can delete from ui", true, false, "1", Kind::kSigned,
     offsetof(KIVO_SCHED_TASK, canDeleteFromUI), 0},
    {"can edit from ui", true, false, "1", Kind::kSigned, offsetof(KIVO_SCHED_TASK, canEditFromUI),
     0},
    {"can run app same time", true, false, "1", Kind::kSigned,
     offsetof(KIVO_SCHED_TASK, canRunAppSameTime), 0},
    {"can run task same time", true, false, "0", Kind::kSigned,
     offsetof(KIVO_SCHED_TASK, canRunTaskSameTime), 0},
    {"simple edit form", true, false, "0", Kind::kSigned, offsetof(KIVO_SCHED_TASK, simpleEditForm),
     0},
    {"owner", true, false, "0", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, owner), 0},
    {"start year", true, false, "2012", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, startYear), 0},
    {"start month", true, false, "1", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, startMonth), 0},
    {"start day", true, false, "1", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, startDay), 0},
    {"run hour", true, true, "0", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, runHour), 0},
    {"run min", true, true, "0", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, runMin), 0},
    {"repeat hour", true, false, "0", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, repeatHour), 0},
    {"last work hour", true, false, "0", Kind::kUnsigned, offsetof(KIVO_SCHED_TASK, lastWorkHour),
     0},
    {"name", true, true, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szName), KIVO_SCHED_NAME_SIZE},
    {"edit form", true, false, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szEditForm),
     KIVO_SCHED_TEXT_SIZE},
    {"edit dialog", true, false, "KIVO.KDS.TaskScheduler.EditDialog", Kind::kText,
     offsetof(KIVO_SCHED_TASK, szEditDialog), KIVO_SCHED_TEXT_SIZE},
    {"app", true, true, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szApp), KIVO_SCHED_TEXT_SIZE},
    {"app name", true, true, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szAppName),
     KIVO_SCHED_TEXT_SIZE},
    {"app args", true, false, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szAppArgs),
     KIVO_SCHED_APP_ARGS_SIZE},
    {"action", true, true, "", Kind::kText, offsetof(KIVO_SCHED_TASK, szAction),
     KIVO_SCHED_TEXT_SIZE},
    {"week", true, false, "1111111", Kind::kText, offsetof(KIVO_SCHED_TASK, szWeek),
     KIVO_SCHED_WEEK_SIZE},
    {"cmd", true, true, "", Kind::kCommand, offsetof(KIVO_SCHED_TASK, szCmd), KIVO_SCHED_CMD_SIZE},
    {"next trigger time", false, false, "", Kind::kText,
     offsetof(KIVO_SCHED_TASK, szNextTriggerTime), KIVO_SCHED_TRIGGER_SIZE},
    {"state", true, true, "enabled", Kind::kState, offsetof(KIVO_SCHED_TASK, state), 0},
    {"type", true, true, "daily", Kind::kType, offsetof(KIVO_SCHED_TASK, type), 0},
}};

constexpr const char* kStateNames[] = {"disabled", "enabled", "NotExisted"};
constexpr const char* kTypeNames[] = {"once", "daily", "weekly", "monthly", "yearly"};

template <typename T>
T& FieldAt(KIVO_SCHED_TASK* task, const TaskParam& param) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(task) + param.offset);
}

template <typename T>
const T& FieldAt(const KIVO_SCHED_TASK& task, const TaskParam& param) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&task) + param.offset);
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as the C library's conversion reads it (leading white space, one sign), that
// must use up the whole text and fit the field. An unsigned field takes no minus sign.
bool ParseDecimal(std::string_view text, bool allowNegative, std::int64_t low, std::int64_t high,
                  std::int64_t& value) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        if (negative && !allowNegative) return false;
        ++i;
    }
    if (i == text.size()) return false;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > high + 1) return false;
    }
    value = negative ? -magnitude : magnitude;
    return value >= low && value <= high;
}

int NameIndex(std::string_view text, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (text == names[i]) return static_cast<int>(i);
    }
    return -1;
}

void CopyCut(char* field, size_t size, std::string_view text) {
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// The command ends at its first zero: there must be room for one after its bytes.
constexpr size_t kCommandBytes = KIVO_SCHED_CMD_SIZE - 1;

bool DecodeCommand(std::string_view text, char* out) {
    const int length = KIVOEncodingBase64Decode(text.data(), text.size(), out, kCommandBytes);
    if (length < 0) return false;
    out[length] = '\0';
    return true;
}

// Whether the text decodes to a command that fits, with the error a decode would record.
bool IsStoredCommand(std::string_view text) {
    const long length = Base64DecodedSize(text);
    if (length < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), false;
    if (static_cast<size_t>(length) > kCommandBytes)
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), false;
    return true;
}

// Reads one value into its field. False (with the error recorded) when it cannot be read.
bool FromText(const TaskParam& param, std::string_view text, KIVO_SCHED_TASK* task, TaskFill fill,
              CommandText command) {
    std::int64_t number = 0;
    switch (param.kind) {
        case Kind::kSigned:
            if (!ParseDecimal(text, true, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), number)) {
                return KIVO_ERROR(ERR_FORMAT_ERROR), false;
            }
            FieldAt<std::int32_t>(task, param) = static_cast<std::int32_t>(number);
            return true;
        case Kind::kUnsigned:
            if (!ParseDecimal(text, false, 0, std::numeric_limits<std::uint32_t>::max(), number)) {
                return KIVO_ERROR(ERR_FORMAT_ERROR), false;
            }
            FieldAt<std::uint32_t>(task, param) = static_cast<std::uint32_t>(number);
            return true;
        case Kind::kState: {
            const int state = NameIndex(text, kStateNames, std::size(kStateNames));
            if (state < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), false;
            FieldAt<KIVO_SCHED_TASK_STATE>(task, param) = static_cast<KIVO_SCHED_TASK_STATE>(state);
            return true;
        }
        case Kind::kType: {
            const int type = NameIndex(text, kTypeNames, std::size(kTypeNames));
            if (type < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), false;
            FieldAt<KIVO_SCHED_TASK_TYPE>(task, param) = static_cast<KIVO_SCHED_TASK_TYPE>(type);
            return true;
        }
        case Kind::kText:
            if (fill == TaskFill::kAll || param.offset == offsetof(KIVO_SCHED_TASK, szWeek)) {
                CopyCut(&FieldAt<char>(task, param), param.size, text);
            }
            return true;
        case Kind::kCommand: {
            if (command == CommandText::kPlain) {
                if (fill == TaskFill::kAll) CopyCut(&FieldAt<char>(task, param), param.size, text);
                return true;
            }
            // Only its validity matters when the schedule alone is wanted.
            const bool read = fill == TaskFill::kAll
                                  ? DecodeCommand(text, &FieldAt<char>(task, param))
                                  : IsStoredCommand(text);
            if (!read) {
                const std::string shown(text);
                KIVO_LOG_ERR("%s:%d Base64 decoding failed. [%s] [0x%04X %s:%d]", shown.c_str(),
                             KIVO_ERROR_RECORD);
                return false;
            }
            return true;
        }
    }
    return false;
}

// The value text of a field; false when it cannot be stored.
bool ToText(const TaskParam& param, const KIVO_SCHED_TASK& task, std::string& text) {
    char number[32];
    switch (param.kind) {
        case Kind::kSigned:
            std::snprintf(number, sizeof number, "%" PRId32, FieldAt<std::int32_t>(task, param));
            text = number;
            return true;
        case Kind::kUnsigned:
            std::snprintf(number, sizeof number, "%" PRIu32, FieldAt<std::uint32_t>(task, param));
            text = number;
            return true;
        case Kind::kState: {
            const char* name = TaskStateName(FieldAt<KIVO_SCHED_TASK_STATE>(task, param));
            if (name == nullptr) return false;
            text = name;
            return true;
        }
        case Kind::kType: {
            const char* name = TaskTypeName(FieldAt<KIVO_SCHED_TASK_TYPE>(task, param));
            if (name == nullptr) return false;
            text = name;
            return true;
        }
        case Kind::kText:
        case Kind::kCommand: {
            const char* field = &FieldAt<char>(task, param);
            text.assign(field, strnlen(field, param.size));
            // A line break would end the value and start a line of the store's own.
            return param.kind == Kind::kCommand || text.find_first_of("\r\n") == std::string::npos;
        }
    }
    return false;
}

}  // namespace

const std::array<TaskParam, kTaskParamCount>& TaskParams() {
    return kTaskParams;
}

int TaskParamIndex(std::string_view key, int hint) {
    if (hint >= 0 && static_cast<size_t>(hint) < kTaskParamCount && key == kTaskParams[hint].key) {
        return hint;
    }
    for (size_t i = 0; i < kTaskParamCount; ++i) {
        if (key == kTaskParams[i].key) return static_cast<int>(i);
    }
    return -1;
}

const char* TaskStateName(int state) {
    return state >= 0 && static_cast<size_t>(state) < std::size(kStateNames) ? kStateNames[state]
                                                                             : nullptr;
}

const char* TaskTypeName(int type) {
    return type >= 0 && static_cast<size_t>(type) < std::size(kTypeNames) ? kTypeNames[type]
                                                                          : nullptr;
}

int TaskFromValues(const TaskValues& values, KIVO_SCHED_TASK* pTask, TaskFill fill,
                   CommandText command) {
    for (size_t row = 0; row < kTaskParamCount; ++row) {
        const TaskParam& param = kTaskParams[row];
        if (!param.stored) continue;
        std::string_view text = param.defaultText;
        if (values[row]) {
            text = *values[row];
        } else if (param.required) {
            KIVO_ERROR(ERR_KEY_NOT_FOUND);
            KIVO_LOG_ERR("%s:%d Get hash value failed. key:[%s]. [0x%04X %s:%d]", param.key.data(),
                         KIVO_ERROR_RECORD);
            return -1;
        }
        if (!FromText(param, text, pTask, fill, command)) {
            KIVO_LOG_ERR("%s:%d parm_table[%d].fnFromHashStr failed.", static_cast<int>(row));
            return -1;
        }
    }
    return 0;
}

int AppendTaskSection(std::string& out, const KIVO_SCHED_TASK& task) {
    // Appended piece by piece: g++ 12 at -O3 warns (wrongly) about "literal" + std::string.
    std::string section = "[";
    section += std::to_string(task.id);
    section += "]\n";
    std::string text;
    for (size_t row = 0; row < kTaskParamCount; ++row) {
        const TaskParam& param = kTaskParams[row];
        if (!param.stored) continue;
        if (!ToText(param, task, text)) {
            KIVO_ERROR(ERR_BAD_PARAMETERS);
            KIVO_LOG_ERR("%s:%d parm_table[%d].ToHashStr failed.", static_cast<int>(row));
            return -1;
        }
        if (param.kind == Kind::kCommand) {
            const size_t encodedSize = KIVOEncodingBase64Length(text.size()) + 1;
            std::string encoded(encodedSize, '\0');
            const int length =
                KIVOEncodingBase64Encode(text.data(), text.size(), encoded.data(), encoded.size());
            if (length < 0) {
                KIVO_LOG_ERR("%s:%d Base64 encoding failed. [%s] [0x%04X %s:%d]", text.c_str(),
                             KIVO_ERROR_RECORD);
                return -1;
            }
            encoded.resize(static_cast<size_t>(length));
            text = std::move(encoded);
        }
        section.append(param.key).append("=").append(text).append("\n");
    }
    out += section;
    return 0;
}

}  // namespace kivo
