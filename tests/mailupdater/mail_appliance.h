// mailupdater in the simulated appliance: the program installed at /usr/bin/mailupdater (with
// strace beside it for fault injection), the package tree under /var/packages, the system log.
// Databases are built and inspected on the test's side with SQLite, in a scratch directory, and
// copied in and out of the appliance.
#pragma once

#include "mail_paths.h"

#include <string>
#include <vector>

#include "sim/appliance.h"

namespace kivo::test {

class MailAppliance {
public:
    // A fresh appliance whose package tree holds /var/packages/MailDepot/etc and
    // /var/packages/MailDepot/target/etc, nothing else.
    MailAppliance();
    MailAppliance(const MailAppliance&) = delete;
    MailAppliance& operator=(const MailAppliance&) = delete;
    ~MailAppliance();

    // Runs mailupdater with these arguments (argv[0] is supplied).
    sim::RunResult Run(const std::vector<std::string>& args);
    // Runs it under strace with the given strace options (which name strace's output file).
    sim::RunResult RunTraced(const std::vector<std::string>& straceOptions,
                             const std::vector<std::string>& args);
    // Any program of the appliance.
    sim::RunResult RunTool(const std::vector<std::string>& argv) { return sim_.Run(argv); }
    // Texts of the system log lines sent since the last call.
    std::vector<std::string> Syslog();

    // Files of the appliance.
    [[nodiscard]] bool Exists(const std::string& path) const { return sim_.Exists(path); }
    [[nodiscard]] std::string ReadFile(const std::string& path) const {
        return sim_.ReadFile(path);
    }
    void WriteFile(const std::string& path, const std::string& content) {
        sim_.WriteFile(path, content);
    }
    void MakeDirectories(const std::string& path, mode_t mode = 0755) {
        sim_.MakeDirectories(path, mode);
    }
    void Remove(const std::string& path) { sim_.Remove(path); }
    // Mode bits of an appliance path, from a stat run inside.
    [[nodiscard]] std::string ModeOf(const std::string& path);

    // Builds a database with this SQL on the test's side and puts it at the appliance path.
    void CreateDatabase(const std::string& path, const std::string& sql);
    // A database in the old schema holding the sample rows (see maillog_sql.h).
    void CreateOldMailLog(const std::string& path, int generated = 200);
    // Copies the database at the appliance path, and its rollback journal if there is one, to a
    // new scratch file and returns the scratch file's path for SQLite. The first reader of the
    // copy rolls a hot journal back, as the next reader on the appliance would.
    std::string Fetch(const std::string& path);
    // Puts a database of the test's side (a Fetch copy changed, for example) at the path.
    void Put(const std::string& path, const std::string& hostFile);

private:
    std::string NewScratchName();

    sim::Appliance sim_;
    std::string scratch_;
    int scratchFiles_ = 0;
    std::size_t logSeen_ = 0;
};

}  // namespace kivo::test
