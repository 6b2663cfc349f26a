/*
 * Runs mailupdater in a simulated appliance and moves SQLite databases across its border as whole
 * files: SQL is executed on a scratch file whose bytes then go in, and Fetch brings bytes back
 * out. Both draw fresh names from one counter, in a directory that lives as long as the object.
 * Syslog keeps a read position, so its answer depends on earlier calls.
 */
#include "mail_appliance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "maillog_sql.h"

namespace kivo::test {

namespace {

constexpr char kProgram[] = "/usr/bin/mailupdater";
constexpr char kStrace[] = "/usr/bin/strace";

sim::ApplianceOptions MailOptions() {
    sim::ApplianceOptions options;
    options.volumes = {};
    options.network.kind = sim::LinkKind::None;
    options.programs[kProgram] = sim::MailupdaterProgram();
    options.programs[kStrace] = "/usr/bin/strace";
    return options;
}

std::string HostRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void HostWrite(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

MailAppliance::MailAppliance() : sim_(MailOptions()) {
    char pattern[] = "/tmp/mailupdater-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "cannot create a scratch directory";
    scratch_ = pattern;
    sim_.MakeDirectories("/var/packages/MailDepot/etc");
    sim_.MakeDirectories("/var/packages/MailDepot/target/etc");
}

MailAppliance::~MailAppliance() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

sim::RunResult MailAppliance::Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return sim_.Run(argv);
}

sim::RunResult MailAppliance::RunTraced(const std::vector<std::string>& straceOptions,
                                        const std::vector<std::string>& args) {
    // strace reads options up to the first word that is not one, so kProgram ends them and what
    // follows reaches mailupdater. -qq silences strace's own attach and exit messages.
    std::vector<std::string> argv = {kStrace, "-qq"};
    argv.insert(argv.end(), straceOptions.begin(), straceOptions.end());
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    return sim_.Run(argv);
}

std::vector<std::string> MailAppliance::Syslog() {
    const auto lines = sim_.LogLines();
    std::vector<std::string> texts;
    // With 3 lines already returned and 5 now in the log, this yields indexes 3 and 4, and
    // logSeen_ becomes 5.
    for (std::size_t i = logSeen_; i < lines.size(); ++i) texts.push_back(lines[i].text);
    logSeen_ = lines.size();
    return texts;
}

std::string MailAppliance::ModeOf(const std::string& path) {
    const auto result = sim_.Run({"/bin/stat", "-c", "%a", path});
    EXPECT_EQ(result.status, 0) << result.Describe();
    std::string mode = result.out;
    while (!mode.empty() && mode.back() == '\n') mode.pop_back();
    return mode;
}

std::string MailAppliance::NewScratchName() {
    // Names run db1.db, db2.db and so on without reuse, so a new database never lands on an older
    // one or beside its journal.
    return scratch_ + "/db" + std::to_string(++scratchFiles_) + ".db";
}

void MailAppliance::CreateDatabase(const std::string& path, const std::string& sql) {
    const std::string built = NewScratchName();
    SqlExec(built, sql);
    // SqlExec closed its connection on return, so the file is read with no transaction open.
    sim_.WriteFile(path, HostRead(built));
}

void MailAppliance::CreateOldMailLog(const std::string& path, int generated) {
    CreateDatabase(path, OldMailLogSchemaSql() + SampleMailLogRowsSql(generated));
}

void MailAppliance::Put(const std::string& path, const std::string& hostFile) {
    sim_.WriteFile(path, HostRead(hostFile));
}

std::string MailAppliance::Fetch(const std::string& path) {
    const std::string copy = NewScratchName();
    HostWrite(copy, sim_.ReadFile(path));
    // SQLite finds a journal by the database's name plus -journal, so it has to be renamed along
    // with the copy to be rolled back.
    const std::string journal = path + "-journal";
    if (sim_.Exists(journal)) HostWrite(copy + "-journal", sim_.ReadFile(journal));
    return copy;
}

}  // namespace kivo::test
