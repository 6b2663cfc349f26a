// Where the end-to-end tests run mailupdater: its fixed paths under /var/packages, its system
// log, and a way to run it (also under strace for fault injection).
#pragma once

#include <string>
#include <vector>

#include "private_mounts.h"

namespace kivo::test {

inline constexpr char kOldDb[] = "/var/packages/MailDepot/etc/maillog.db";
inline constexpr char kNewDir[] = "/var/packages/MailDepot/target/etc/maillog";
inline constexpr char kNewDb[] = "/var/packages/MailDepot/target/etc/maillog/maillog.db";

class MailAppliance {
public:
    // A fresh package tree: /var/packages/MailDepot/etc and .../target/etc, nothing else.
    MailAppliance();
    MailAppliance(const MailAppliance&) = delete;
    MailAppliance& operator=(const MailAppliance&) = delete;
    ~MailAppliance();

    // The test's view of a path of the appliance.
    [[nodiscard]] std::string Path(const std::string& appliancePath) const;

    // Runs mailupdater with these arguments (argv[0] is supplied).
    ProgramResult Run(const std::vector<std::string>& args);
    // Runs it under strace with the given strace options (which name strace's output file).
    ProgramResult RunTraced(const std::vector<std::string>& straceOptions,
                            const std::vector<std::string>& args);
    // System log lines sent since the last call.
    std::vector<std::string> Syslog();

private:
    SyslogCapture syslog_;
};

}  // namespace kivo::test
