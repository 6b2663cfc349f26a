#include "corelib/settings_shortcuts.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

constexpr char kDefaultsFile[] = "/etc.defaults/kivoinfo.conf";
constexpr size_t kMaxDisksValueSize = 16;
constexpr size_t kIsSupportedValueSize = 5;
constexpr int kAnswerReadSize = 8;  // at most 7 bytes of the answer

// Runs a fixed command (no outside text reaches the shell) and tells whether its first output
// line begins with "yes" ignoring case.
int CommandAnswersYes(const char* command) {
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d Failed to popen cmd = '%s', errno=%s", command, std::strerror(error));
        return 0;
    }
    char answer[kAnswerReadSize] = "";
    if (std::fgets(answer, sizeof answer, pipe) == nullptr) answer[0] = '\0';
    pclose(pipe);
    return strncasecmp(answer, "yes", 3) == 0 ? 1 : 0;
}

}  // namespace

int KVLIBCConfMaxDisks() {
    char value[kMaxDisksValueSize];
    if (KVLIBCFileGetKeyValue(kDefaultsFile, "maxdisks", value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR("%s:%d Failed to KVLIBCFileGetKeyValue(%s,%s)", kDefaultsFile, "maxdisks");
        return 0;
    }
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
    static const int answer =
        CommandAnswersYes("/bin/get_key_value /etc.defaults/kivoinfo.conf supportraid");
    return answer;
}

int KVLIBCConfSupportRaidGroup() {
    static const int answer =
        CommandAnswersYes("/bin/get_key_value /etc.defaults/kivoinfo.conf supportraidgroup");
    return answer;
}
