// The time migration steps on private copies of the appliance's files.
#include "migration/time_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "appliance_paths.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "log_capture.h"
#include "private_mounts.h"
#include "services/tasks/crontab_schedule.h"
#include "services/time/ntp_conf.h"
#include "services/time/time_zone.h"

namespace {

using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The trailing slash lets a zone name be appended as it is. The last component, Timezone, also
// shows up in the clock file, whose line reads ZONE=Timezone/Asia/Tokyo.
constexpr char kZoneDirectory[] = "/usr/share/zoneinfo/Timezone/";

// Every test starts in UTC with two installed zones and a zone list. The settings, clock and short
// zone files are left unwritten here, so a test can tell from their mere existence that a step
// wrote them.
class TimeSteps : public kivo::test::AppliancePaths {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AppliancePaths::SetUp());
        // A skip in the base SetUp only returns from that function and is no fatal failure, so the
        // assertion above lets it through. Without this check the writes below would run on a
        // setup that was never finished.
        if (IsSkipped()) return;
        kivo::test::MakeDirectories(std::string(kZoneDirectory) + "Asia");
        WriteFile(std::string(kZoneDirectory) + "Asia/Tokyo", HostZone("Asia/Tokyo"));
        WriteFile(std::string(kZoneDirectory) + "UTC", HostZone("UTC"));
        // The quoted value is what ends up in the short zone file: Asia/Tokyo gives JST-9 followed
        // by a newline.
        WriteFile(kZoneListPath, "Asia/Tokyo=\"JST-9\"\nUTC=\"UTC0\"\n");
        kivo::test::MakeDirectories("/etc/sysconfig");
        WriteFile(kLocaltimePath, HostZone("UTC"));
    }
    kivo::test::LogCapture log_;
};

TEST_F(TimeSteps, ZoneInfoReappliesTheZoneOfTheSettings) {
    // A zone of the appliance's own list may have blanks and parentheses in its name.
    WriteFile(std::string(kZoneDirectory) + "GMT (+9)", HostZone("Asia/Tokyo"));
    WriteFile(kZoneListPath, "Asia/Tokyo=\"JST-9\"\nGMT (+9)=\"<+09>-9\"\nUTC=\"UTC0\"\n");
    const struct {
        const char* zone;
        const char* shortZone;
    } cases[] = {{"Asia/Tokyo", "JST-9\n"}, {"GMT (+9)", "<+09>-9\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        WriteFile(kSettingsPath, std::string("timezone=\"") + c.zone + "\"\n");
        WriteFile(kLocaltimePath, HostZone("UTC"));
        log_.Clear();
        EXPECT_EQ(UpdateZoneInfo(), 0) << log_.Dump();
        EXPECT_EQ(ReadFile(kLocaltimePath), HostZone("Asia/Tokyo"));
        EXPECT_EQ(ReadFile(kShortZonePath), c.shortZone);
        EXPECT_THAT(ReadFile(kClockPath), HasSubstr(std::string("ZONE=Timezone/") + c.zone + "\n"));
        ASSERT_FALSE(log_.Lines().empty());
        EXPECT_EQ(log_.Lines()[0].priority, LOG_WARNING);
        EXPECT_EQ(log_.Lines()[0].text, std::string("update zoneinfo: ") + c.zone);
    }
}

// The expected message tells where each case stops: the first three fail while the zone is read,
// the last two when a zone that was read is applied. Either way there must be one step message, a
// result of -1 and no trace in the zone files.
TEST_F(TimeSteps, ZoneInfoFailuresLeaveTheZoneAsItWas) {
    const struct {
        const char* name;
        const char* settings;
        const char* logLine;
    } cases[] = {
        {"no timezone key", "hostname=\"KivoNAS\"\n", "get timezone failed"},
        {"no settings file", nullptr, "get timezone failed"},
        {"a value too long to read", "timezone=\"Asia/Tokyo", "get timezone failed"},
        {"a zone without a zone file", "timezone=\"Europe/Paris\"\n", "set timezone failed"},
        {"a zone outside the zone directory", "timezone=\"../../../../etc/kivoinfo.conf\"\n",
         "set timezone failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its settings behind, and the case with a null entry needs the
        // file to be absent. A failed removal does not matter.
        std::remove(kSettingsPath);
        if (c.settings != nullptr) {
            // An entry without a final newline is only the start of a line. Completed, it holds a
            // value of 10 + 300 = 310 characters in closed quotes, so its length is the sole
            // reason to reject it.
            std::string settings = c.settings;
            // The long value: far beyond the 256-byte read buffer.
            if (settings.back() != '\n') settings += std::string(300, 'x') + "\"\n";
            WriteFile(kSettingsPath, settings);
        }
        log_.Clear();
        EXPECT_EQ(UpdateZoneInfo(), -1);
        EXPECT_EQ(log_.Matching(std::string("time_steps:")).size(), 1u) << log_.Dump();
        // The regular expression has to match the whole line, so nothing may follow the message.
        // The digits stand for a source line number, which can change freely.
        EXPECT_THAT(log_.Matching("time_steps:"),
                    ElementsAre(MatchesRegex(std::string("time_steps:[0-9]+ ") + c.logLine)));
        EXPECT_EQ(ReadFile(kLocaltimePath), HostZone("UTC"));
        // Neither SetUp nor an earlier case creates these two files, so finding one means a
        // failing step had already begun to write.
        EXPECT_FALSE(PathExists(kClockPath));
        EXPECT_FALSE(PathExists(kShortZonePath));
    }
}

// The value moves from run_ntpdate to run_ntpd and the old key disappears. A new key goes to the
// end of the file, while an existing one is changed in place, so in the second case the old "yes"
// gives way to the "no" of run_ntpdate. A missing switch is logged but is no failure and leaves
// the file alone.
TEST_F(TimeSteps, NtpdateSwitchBecomesNtpd) {
    const struct {
        const char* name;
        const char* before;
        const char* after;
        const char* logLine;
    } cases[] = {
        {"switch on", "hostname=\"KivoNAS\"\nrun_ntpdate=\"yes\"\nntp_server=\"pool.ntp.org\"\n",
         "hostname=\"KivoNAS\"\nntp_server=\"pool.ntp.org\"\nrun_ntpd=\"yes\"\n", nullptr},
        {"switch off over an old ntpd key", "run_ntpd=\"yes\"\nrun_ntpdate=\"no\"\n",
         "run_ntpd=\"no\"\n", nullptr},
        {"no switch", "hostname=\"KivoNAS\"\n", "hostname=\"KivoNAS\"\n",
         "Failed to get run_ntpdate in /etc/kivoinfo.conf.[0x2000 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSettingsPath, c.before);
        log_.Clear();
        EXPECT_EQ(UpdateNtpToNtpd(), 0);
        EXPECT_EQ(ReadFile(kSettingsPath), c.after);
        // A null entry means that no particular message is expected; it does not demand an empty
        // log.
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_.Contains(c.logLine)) << log_.Dump();
        }
        // The closing message must appear exactly once with err=0, also when there was no switch
        // to rename.
        EXPECT_THAT(log_.Matching("updater: "),
                    ElementsAre(MatchesRegex("time_steps:[0-9]+ updater: UpdateNtpToNtpd, err=0")));
    }
}

// The client key takes over the value of run_ntpd, but the server key is written as "no" whatever
// it was. In the third case run_ntp_server is changed from "yes" in place on the first line,
// run_ntp_client is added after it and run_ntpd goes. Without run_ntpd no client key is made up.
TEST_F(TimeSteps, NtpdSwitchBecomesNtpClientAndTheServerIsAlwaysOff) {
    const struct {
        const char* name;
        const char* before;
        const char* after;
        bool getFailure;
    } cases[] = {
        {"switch on", "run_ntpd=\"yes\"\nhostname=\"KivoNAS\"\n",
         "hostname=\"KivoNAS\"\nrun_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n", false},
        {"no switch", "hostname=\"KivoNAS\"\n", "hostname=\"KivoNAS\"\nrun_ntp_server=\"no\"\n",
         true},
        {"server was on", "run_ntp_server=\"yes\"\nrun_ntpd=\"no\"\n",
         "run_ntp_server=\"no\"\nrun_ntp_client=\"no\"\n", false},
        {"no settings file at all", nullptr, "run_ntp_server=\"no\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This lets the last case start with no settings file, which the step then has to create
        // with the server key alone.
        std::remove(kSettingsPath);
        if (c.before != nullptr) WriteFile(kSettingsPath, c.before);
        log_.Clear();
        EXPECT_EQ(UpdateNtpdToNtpClient(), 0);
        EXPECT_EQ(ReadFile(kSettingsPath), c.after);
        // Comparing the two booleans checks both directions: the message must be there when the
        // key is missing and must not be there when it was found.
        EXPECT_EQ(log_.Contains("Failed to get run_ntpd in /etc/kivoinfo.conf. [0x"), c.getFailure)
            << log_.Dump();
    }
}

// On a full file system the new key cannot be written while the old one could still be
// removed: the old key stays, so the setting survives for the next run.
TEST_F(TimeSteps, ASwitchThatCannotBeRenamedIsKept) {
    ASSERT_NO_FATAL_FAILURE(ShrinkEtc("8k"));  // two pages
    // One page of settings: a copy with one more line needs two pages, one without needs one.
    const std::string filler = "filler=\"" + std::string(4060, 'f') + "\"\n";
    const struct {
        const char* name;
        const char* key;
        // Both steps share one signature, so a single loop can put them through the same checks.
        int (*step)();
        const char* logLine;
    } cases[] = {
        {"ntpdate to ntpd", "run_ntpdate", UpdateNtpToNtpd,
         "Failed to add run_ntpd in /etc/kivoinfo.conf.[0x"},
        {"ntpd to ntp client", "run_ntpd", UpdateNtpdToNtpClient,
         "Failed to add run_ntp_client in /etc/kivoinfo.conf. [0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = filler + c.key + "=\"yes\"\n";
        // The filler line takes 4070 bytes. With run_ntpdate="yes" the file has 4088 and fits one
        // page; adding run_ntpd="yes" makes 4103, which does not. In the second case 4085 grows to
        // 4106. A longer key or filler could break this balance, so the limit is asserted.
        ASSERT_LE(before.size(), 4096u);
        WriteFile(kSettingsPath, before);
        log_.Clear();
        EXPECT_EQ(c.step(), -1);
        EXPECT_TRUE(log_.Contains(c.logLine)) << log_.Dump();
        // Comparing the whole file proves that the old key was not removed after adding the new
        // one had failed.
        EXPECT_EQ(ReadFile(kSettingsPath), before);
    }
}

// The switch steps read, set and remove keys of /etc/kivoinfo.conf as one edit under
// lock_kivoinfo, like every other writer of that file: while another process holds the lock the
// file stays as it is, and the step goes ahead once the lock is free.
TEST_F(TimeSteps, SwitchStepsWaitForTheSettingsLock) {
    const struct {
        const char* name;
        int (*step)();
        const char* before;
        const char* after;
    } cases[] = {
        {"ntpdate to ntpd", UpdateNtpToNtpd, "run_ntpdate=\"yes\"\n", "run_ntpd=\"yes\"\n"},
        {"ntpd to ntp client", UpdateNtpdToNtpClient, "run_ntpd=\"yes\"\n",
         "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n"},
    };
    // The lock file is opened below without O_CREAT, so it must be in place by then.
    ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSettingsPath, c.before);
        // Held through an open file of its own: it conflicts with the library's in any process.
        const int held = open("/tmp/lock/lock_kivoinfo", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        // The child sends one byte through this pipe just before it calls the step, so the parent
        // does not count the child's start-up as waiting time.
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The inherited descriptor shares the held lock: only the parent may hold it.
            close(held);
            close(started[0]);
            (void)!write(started[1], "s", 1);
            // _exit leaves out the exit handlers and test framework state inherited from the
            // parent. The exit status is the child's only way to report the step's result.
            _exit(c.step() == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 and fail the test instead of blocking forever.
        close(started[1]);
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        // The step has started; for a second nothing may change while the lock is held.
        bool changed = false;
        // Up to 100 polls of 10 ms make up the second; a change ends the loop at once.
        for (int i = 0; i < 100 && !changed; ++i) {
            usleep(10 * 1000);
            changed = ReadFile(kSettingsPath) != c.before;
        }
        EXPECT_FALSE(changed) << "the settings changed under another process's lock";
        // With WNOHANG a result of 0 means the child is still running. It is not reaped then, so
        // the blocking waitpid below can still collect it.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the step did not wait for the lock";
        // The child has closed its copy, so this is the last descriptor of the open file and
        // closing it releases the lock.
        close(held);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadFile(kSettingsPath), c.after);
    }
}

// A lock that stays held past the 5-second wait fails the step without touching the file.
TEST_F(TimeSteps, SwitchStepsFailWithoutTheSettingsLock) {
    ASSERT_EQ(KVLIBCFileLockCheckDir(), 0);
    const int held = open("/tmp/lock/lock_kivoinfo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Each step finds the key it would rename, so a step that went ahead without the lock would
    // change this text.
    const std::string before = "run_ntpdate=\"yes\"\nrun_ntpd=\"no\"\n";
    WriteFile(kSettingsPath, before);
    // Both steps wait at once, in two processes.
    pid_t children[2];
    int (*const steps[2])() = {UpdateNtpToNtpd, UpdateNtpdToNtpClient};
    // Forking both before waiting for either lets the two waits overlap, so the test takes about
    // one lock timeout instead of two.
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            close(held);
            // Lines logged after the fork stay in the child's memory, where the parent cannot see
            // them. The child therefore checks its own log and folds the answer into its exit
            // status.
            kivo::test::LogCapture log;
            const int result = steps[i]();
            const bool logged = log.Contains("Failed to lock /etc/kivoinfo.conf.[0x0400 ");
            // Success is inverted here: 0 means that the step failed as expected and said why.
            _exit(result == -1 && logged ? 0 : 1);
        }
        ASSERT_GT(children[i], 0);
    }
    for (const pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the step did not fail with the lock failure logged";
    }
    // The lock is kept until both children have ended, so neither can get it late.
    close(held);
    EXPECT_EQ(ReadFile(kSettingsPath), before);
}

TEST_F(TimeSteps, NtpConfKeepsOnePreferredServer) {
    const std::string longHost(130, 'h');  // a line longer than the 128-byte read buffer
    const std::string fullHost(115, 'h');  // a line that fits it, but not with " prefer"
    const struct {
        const char* name;
        std::string before;
        std::string after;
        const char* logLine;  // a fragment of an expected log line, or none
    } cases[] = {
        {"first server preferred, the rest cleared",
         "server 192.0.2.1\nserver 192.0.2.2\ndriftfile /var/lib/ntp/drift\n"
         "fudge 127.127.1.0 stratum 10\nincludefile /etc/ntp.conf.pool\n",
         "server 192.0.2.1 prefer\n", nullptr},
        {"the preferred line moves to the end",
         "server 192.0.2.1\nserver 192.0.2.2 iburst prefer\n", "server 192.0.2.2 iburst prefer\n",
         nullptr},
        {"no server: the local clock", "restrict default nomodify\nlogfile /var/log/ntp.log\n",
         "restrict default nomodify\nserver 127.127.1.0 prefer\n", nullptr},
        {"comments stay", "# server 10.0.0.1 was the old one\nserver 10.0.0.2\n",
         "# server 10.0.0.1 was the old one\nserver 10.0.0.2 prefer\n", nullptr},
        {"last line without a newline", "restrict default\nserver 192.0.2.7",
         "restrict default\nserver 192.0.2.7 prefer\n", nullptr},
        {"a long server line is not cut", "server " + fullHost + "\n",
         "server " + fullHost + " prefer\n", nullptr},
        // What runs cut short leave: the preferred line added at the end, the old server lines
        // still there, some of them, or none; the next run ends where an uninterrupted one does.
        {"a run cut short after adding the preferred line",
         "server 192.0.2.1\nserver 192.0.2.2\nserver 192.0.2.1 prefer\n",
         "server 192.0.2.1 prefer\n", nullptr},
        {"a run cut short while removing the server lines",
         "restrict default\nserver 192.0.2.2\nserver 192.0.2.1 prefer\n",
         "restrict default\nserver 192.0.2.1 prefer\n", nullptr},
        {"a run cut short before removing the include",
         "restrict default\nserver 192.0.2.1 prefer\nincludefile /etc/ntp.conf.pool\n",
         "restrict default\nserver 192.0.2.1 prefer\n", nullptr},
        // A line that says prefer without being a server line takes the preferred server in
        // its place once the server lines are gone; one that is the first to say prefer is the
        // preferred line itself.
        {"a peer line marked prefer gives its place to the preferred server",
         "server 192.0.2.1 prefer\nrestrict default\npeer 192.0.2.9 prefer\nserver 192.0.2.2\n"
         "tos minsane 1\n",
         "restrict default\nserver 192.0.2.1 prefer\ntos minsane 1\n", nullptr},
        {"two peer lines marked prefer: the first gives its place",
         "server 192.0.2.1 prefer\npeer 192.0.2.8 prefer\nserver 192.0.2.2\npeer 192.0.2.9 "
         "prefer\n",
         "server 192.0.2.1 prefer\npeer 192.0.2.9 prefer\n", nullptr},
        {"a peer line the first to say prefer", "server 192.0.2.1 iburst\npeer 192.0.2.9 prefer\n",
         "peer 192.0.2.9 prefer\n", nullptr},
        {"a run cut short after the peer line gave its place",
         "restrict default\nserver 192.0.2.1 prefer\nserver 192.0.2.1 prefer\n",
         "restrict default\nserver 192.0.2.1 prefer\n", nullptr},
        {"an unreadable prefer line keeps every server",
         "server " + longHost + " prefer\nserver 192.0.2.9\nfudge 127.127.1.0\n",
         "server " + longHost + " prefer\nserver 192.0.2.9\n",
         "Failed to get prefer line in /etc/ntp.conf.[0x0100 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kNtpConfPath, c.before);
        WriteFile("/etc/ntp.conf.pool", "server 0.pool.ntp.org\n");
        log_.Clear();
        EXPECT_EQ(UpdateNtpConf(), 0);
        EXPECT_EQ(ReadFile(kNtpConfPath), c.after);
        EXPECT_FALSE(PathExists("/etc/ntp.conf.pool"));
        if (c.logLine == nullptr) {
            EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
        } else {
            EXPECT_TRUE(log_.Contains(c.logLine)) << log_.Dump();
        }
    }
}

// On a full file system the preferred line cannot be added: the server lines stay, and both the
// line editor and the step say why.
TEST_F(TimeSteps, NtpConfThatCannotGrowKeepsItsServers) {
    ASSERT_NO_FATAL_FAILURE(ShrinkEtc("8k"));  // two pages
    // One page, and a copy with one more line would need two.
    const std::string before =
        "# " + std::string(4050, 'f') + "\nserver 192.0.2.1\nserver 192.0.2.2\n";
    ASSERT_LE(before.size(), 4096u);
    WriteFile(kNtpConfPath, before);
    EXPECT_EQ(UpdateNtpConf(), 0);
    EXPECT_EQ(ReadFile(kNtpConfPath), before);
    EXPECT_THAT(log_.Matching("Failed to add line in ntp.conf (0x"),
                ElementsAre(MatchesRegex("ntp_conf \\([0-9]+\\) Failed to add line in ntp.conf "
                                         "\\(0x[0-9a-f]+\\)")))
        << log_.Dump();
    EXPECT_EQ(log_.Matching("Failed to insert prefer server in /etc/ntp.conf.[0x").size(), 1u)
        << log_.Dump();
}

TEST_F(TimeSteps, NtpConfDropsTheNtpdateJobEvenWithoutNtpConf) {
    const std::string header = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";
    // This job must survive, which shows that only the ntpdate line is taken out and not the whole
    // table.
    const std::string smart = "0\t0\t*\t*\t*\troot\t/usr/kivo/bin/kivo_smart_test -short\n";
    WriteFile(kCrontabPath,
              header + "0\t*/6\t*\t*\t*\troot\t/usr/sbin/ntpdate -s pool.ntp.org\n" + smart, 0600);
    EXPECT_EQ(UpdateNtpConf(), 0);
    EXPECT_EQ(ReadFile(kCrontabPath), header + smart);
    // The step must not create an ntp.conf where there was none.
    EXPECT_FALSE(PathExists(kNtpConfPath));
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

// The three outcomes of the editor: a matching line is replaced where it stands, a line without a
// match is appended, and a null line removes the match. The pattern "server" passes over the
// commented line even though the word occurs in it.
TEST_F(TimeSteps, NtpConfLineEditor) {
    WriteFile(kNtpConfPath, "# server commented\nserver 192.0.2.1\nrestrict default\n");
    EXPECT_EQ(KIVOTimeUpdateConf("server", "server 192.0.2.5 iburst"), 0);
    EXPECT_EQ(KIVOTimeUpdateConf("driftfile", "driftfile /var/lib/ntp/drift"), 0);
    EXPECT_EQ(KIVOTimeUpdateConf("restrict", nullptr), 0);
    EXPECT_EQ(KIVOTimeUpdateConf("logfile", nullptr), 0) << "nothing to remove";
    EXPECT_EQ(ReadFile(kNtpConfPath),
              "# server commented\nserver 192.0.2.5 iburst\ndriftfile /var/lib/ntp/drift\n");
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();

    const std::string before = ReadFile(kNtpConfPath);
    // The cast gives both elements the same type; a bare nullptr beside a string literal would
    // leave the list's type undeducible.
    for (const char* pattern : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(KIVOTimeUpdateConf(pattern, "server x"), -1);
    }
    // The text must be a single line, so an embedded newline is refused and the file stays as it
    // was.
    EXPECT_EQ(KIVOTimeUpdateConf("server", "server a\nserver b"), -1);
    EXPECT_EQ(ReadFile(kNtpConfPath), before);
}

// A line the editor wrote can be edited again, whatever its length: the matching line is never
// needed in full, so one longer than the 128-byte read buffer is replaced or removed like any
// other, and the error record is left as it was.
TEST_F(TimeSteps, NtpConfLinesOfAnyLengthCanBeEditedAgain) {
    // The lengths lie just below, at, just above and far beyond the buffer size. Since "server "
    // has 7 characters, length - 7 letters make the line exactly that long.
    for (const size_t length : {size_t{127}, size_t{128}, size_t{130}, size_t{1000}}) {
        SCOPED_TRACE(length);
        const std::string line = "server " + std::string(length - 7, 'h');
        WriteFile(kNtpConfPath, "# ntp\nrestrict default\n");
        // Nothing matches yet, so the line is appended. The same pattern finds it afterwards,
        // although it does not stand at the start of the line.
        ASSERT_EQ(KIVOTimeUpdateConf("hhhh", line.c_str()), 0);
        ASSERT_EQ(ReadFile(kNtpConfPath), "# ntp\nrestrict default\n" + line + "\n");
        // A planted error that none of the edits would cause: if the code is still there
        // afterwards, the edit did not touch the record.
        KVLIBCErrorSetAt(ERR_KEY_EXISTS, "earlier", 7);
        log_.Clear();
        EXPECT_EQ(KIVOTimeUpdateConf("hhhh", "server 192.0.2.6"), 0);
        EXPECT_EQ(ReadFile(kNtpConfPath), "# ntp\nrestrict default\nserver 192.0.2.6\n");
        EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_EXISTS);
        EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
        // This brings the long line back in place of the short one, so that removal is tested on
        // it as well as replacement.
        ASSERT_EQ(KIVOTimeUpdateConf("192.0.2.6", line.c_str()), 0);
        EXPECT_EQ(KIVOTimeUpdateConf("hhhh", nullptr), 0);
        EXPECT_EQ(ReadFile(kNtpConfPath), "# ntp\nrestrict default\n");
    }
}

}  // namespace
