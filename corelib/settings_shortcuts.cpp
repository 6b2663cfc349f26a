/*
 * Answers questions about one fixed settings file by two routes: looking a key up directly into a
 * small stack buffer, or running a helper program and checking how its first output line begins.
 * Both routes turn failure into 0, so a caller cannot tell an unreadable setting from a "no" or a
 * zero.
 */
#include "corelib/settings_shortcuts.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

constexpr char kDefaultsFile[] = "/etc.defaults/kivoinfo.conf";
constexpr size_t kMaxDisksValueSize = 16;
constexpr size_t kIsSupportedValueSize = 5;
constexpr size_t kAnswerLength = 7;  // bytes of the answer that are looked at
constexpr char kGetKeyValue[] = "/bin/get_key_value";

// Runs "/bin/get_key_value <settings file> <key>" and tells whether its first output line
// begins with "yes" ignoring case.
int CommandAnswersYes(const char* key) {
    const char* const argv[] = {kGetKeyValue, kDefaultsFile, key, nullptr};
    std::string output;
    const kivo::ChildOutcome outcome =
        kivo::RunForOutput(kGetKeyValue, argv, kivo::ChildSetup{}, output);
    if (!outcome.started) {
        const std::string command = std::string(kGetKeyValue) + " " + kDefaultsFile + " " + key;
        KIVO_LOG_ERR("%s:%d Failed to popen cmd = '%s', errno=%s", command.c_str(),
                     std::strerror(outcome.startError));
        return 0;
    }
    // Without a newline, find returns npos and min caps the length at 7: "yes, sir" is cut to
    // "yes, si" and still matches.
    const std::string answer = output.substr(0, std::min(output.find('\n'), kAnswerLength));
    return strncasecmp(answer.c_str(), "yes", 3) == 0 ? 1 : 0;
}

}  // namespace

int KVLIBCConfMaxDisks() {
    char value[kMaxDisksValueSize];
    if (KVLIBCFileGetKeyValue(kDefaultsFile, "maxdisks", value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR("%s:%d Failed to KVLIBCFileGetKeyValue(%s,%s)", kDefaultsFile, "maxdisks");
        return 0;
    }
    // Text that does not start with a number also gives 0.
    return std::atoi(value);
}

int KVLIBCConfIsSupported(const char* szKey) {
    char value[kIsSupportedValueSize];
    if (szKey == nullptr ||
        KVLIBCFileGetKeyValue(kDefaultsFile, szKey, value, sizeof value, 0) < 1) {
        return 0;
    }
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int KVLIBCConfSupportRaid() {
    // Initialized on the first call, with concurrent callers waiting for it; a 0 from a failed
    // start is kept too.
    static const int answer = CommandAnswersYes("supportraid");
    return answer;
}

int KVLIBCConfSupportRaidGroup() {
    static const int answer = CommandAnswersYes("supportraidgroup");
    return answer;
}
