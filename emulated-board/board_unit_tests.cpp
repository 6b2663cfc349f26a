// The unit tests of the appliance's build (the powerpc preset) on the emulated board: every
// program of the build's list (unit-tests.txt) runs in one boot, on the board's CPU and its
// kernel with the flash driver extensions, as root, from the working directory ctest gives it.
// Under qemu-user some of them skip what only the emulator keeps them from (seccomp, the process
// as the kernel shows it, device requests); here those run, and only what the board itself has
// not skips, with its reason.
//
// The programs, the project's sources (their test data) and the host's time zone files lie on
// the board's system partition at the paths they have on the host, so the paths compiled into the
// tests hold there. The report is printed as CI prints the unit tests of another machine: the
// count of passed, failed and skipped tests, then every skipped test with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_build_paths.h"
#include "emulated-board/emulated_board.h"

namespace {

namespace fs = std::filesystem;
using kivo::board::BoardRun;
using kivo::board::BoardSetup;
using kivo::board::BoardStep;
using kivo::board::EmulatedBoard;

// One line of the build's list: where ctest runs the program, the program, its arguments.
struct UnitTestProgram {
    std::string directory;
    std::string program;
    std::vector<std::string> arguments;
};

std::vector<UnitTestProgram> ReadUnitTestList(const std::string& path) {
    std::ifstream in(path);
    std::vector<UnitTestProgram> programs;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 2) continue;
        programs.push_back({fields[0], fields[1], {fields.begin() + 2, fields.end()}});
    }
    return programs;
}

// What the board needs of the build besides its programs' code: every file but the build's own
// bookkeeping and the objects and libraries the programs were linked from.
bool BuildFileForTheBoard(const fs::path& relative) {
    const std::string top = relative.begin()->string();
    if (top == "CMakeFiles" || top == "Testing" || top == "appliance-install") return false;
    for (const auto& part : relative) {
        if (part == "CMakeFiles") return false;
    }
    const std::string name = relative.filename().string();
    const std::string extension = relative.extension().string();
    return extension != ".o" && extension != ".a" && extension != ".cmake" &&
           extension != ".ninja" && extension != ".log" && !name.starts_with(".ninja") &&
           name != "CMakeCache.txt" && name != "compile_commands.json";
}

// The project's sources (without build directories and the repository's history), the build's
// programs and files, and the host's time zone files, each at its own path on the board.
void AddTestTrees(BoardSetup& setup) {
    const fs::path source = KIVO_BOARD_SOURCE_DIR;
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name == "build" || name == ".git") continue;
        setup.hostTrees[entry.path().string()] = entry.path().string();
    }
    const fs::path build = KIVO_BOARD_APPLIANCE_BUILD;
    for (auto it = fs::recursive_directory_iterator(build);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        const fs::path relative = fs::relative(it->path(), build);
        if (BuildFileForTheBoard(relative))
            setup.hostTrees[it->path().string()] = it->path().string();
    }
    setup.hostTrees["/usr/share/zoneinfo"] = "/usr/share/zoneinfo";
}

// Where the board's console goes, in the test's working directory.
constexpr char kConsoleFile[] = "board_unit_tests.console";

// A program that runs longer than this is stopped, and the board goes on with the next.
constexpr int kProgramSeconds = 600;

// The board runs each program of its list in turn: a step per program, named by its path.
std::string Scenario() {
    return "export GTEST_COLOR=no\n"
           "board_step cpu cat /proc/cpuinfo\n"
           "while IFS=\"$(printf '\\t')\" read -r directory program arguments; do\n"
           "    # shellcheck disable=SC2086 # the arguments are words\n"
           "    board_step \"$program\" timeout -s KILL " +
           std::to_string(kProgramSeconds) +
           " sh -c 'cd \"$1\" && shift && exec \"$@\"' run "
           "\"$directory\" \"$program\" $arguments < /dev/null\n"
           "done < /.board/unit-tests.txt\n";
}

std::string ListForTheBoard(const std::vector<UnitTestProgram>& programs) {
    std::string text;
    for (const auto& p : programs) {
        text += p.directory + "\t" + p.program + "\t";
        for (const auto& argument : p.arguments) text += argument + " ";
        text += "\n";
    }
    return text;
}

// A program's outcome, test by test as ctest counts them: each test of a test program, or the
// program as one test where it is no test program (a fuzz corpus replay, ctest's
// fuzz_replay.<name>).
struct Outcome {
    int passed = 0;
    std::vector<std::string> failed;
    std::vector<std::pair<std::string, std::string>> skipped;  // test, reason
};

// "[  FAILED  ] Suite.Name (12 ms)": the test's name; the summary's lines, without a time, are
// left out (they name the same tests again).
std::string TestOfResultLine(const std::string& line, std::size_t tagLength) {
    if (line.find(" ms)") == std::string::npos) return "";
    std::string name = line.substr(tagLength);
    name = name.substr(0, name.find(' '));
    if (!name.empty() && name.back() == ',') name.pop_back();  // ", where GetParam() = ..."
    return name;
}

// The outcome of one program's step: its tests' result lines with the skip reasons before them,
// held against its exit status and the count its own summary gives.
Outcome ReadOutcome(const std::string& program, const BoardStep& step) {
    static constexpr std::string_view kOk = "[       OK ] ";
    static constexpr std::string_view kFailed = "[  FAILED  ] ";
    static constexpr std::string_view kSkipped = "[  SKIPPED ] ";
    Outcome outcome;
    bool testProgram = false;
    int ran = -1;  // as the program's own summary says
    bool inReason = false;
    std::string reason;
    std::istringstream lines(step.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[==========] Running ")) {
            testProgram = true;
        } else if (line.starts_with("[==========] ") && line.find(" ran.") != std::string::npos) {
            ran = std::atoi(line.c_str() + 13);
        } else if (line.starts_with("[ RUN      ] ")) {
            inReason = false;
            reason.clear();
        } else if (line.ends_with(": Skipped")) {
            inReason = true;
        } else if (line.starts_with(kSkipped)) {
            const std::string name = TestOfResultLine(line, kSkipped.size());
            if (!name.empty()) outcome.skipped.emplace_back(name, reason);
            inReason = false;
        } else if (line.starts_with(kOk)) {
            if (!TestOfResultLine(line, kOk.size()).empty()) ++outcome.passed;
        } else if (line.starts_with(kFailed)) {
            const std::string name = TestOfResultLine(line, kFailed.size());
            if (!name.empty()) outcome.failed.push_back(name);
        } else if (inReason && !line.empty()) {
            reason += (reason.empty() ? "" : " ") + line;
        }
    }
    const std::string name = fs::path(program).filename().string();
    if (step.status == -1 && step.output.empty()) {
        outcome.failed.push_back(name + " (did not run)");
    } else if (!testProgram) {
        if (step.status == 0) {
            ++outcome.passed;
        } else {
            outcome.failed.push_back("fuzz_replay." + name);
        }
    } else if (step.status != 0 && outcome.failed.empty()) {
        // Ended without a verdict of its own: a crash, or the end of the board's time.
        outcome.failed.push_back(name + " (exit status " + std::to_string(step.status) + ")");
    } else if (step.status == 0 &&
               outcome.passed + outcome.failed.size() + outcome.skipped.size() !=
                   static_cast<std::size_t>(ran)) {
        // What was read of the program's lines must add up to the tests it says it ran.
        outcome.failed.push_back(name + " (" + std::to_string(ran) + " tests ran, not all read)");
    }
    return outcome;
}

TEST(BoardUnitTests, EveryUnitTestOfTheAppliancesBuildPassesOrSkipsWithItsReason) {
    // KIVO_BOARD_UNIT_TESTS names another list in the same form (some of the programs).
    const char* chosen = std::getenv("KIVO_BOARD_UNIT_TESTS");
    const std::string list = chosen != nullptr && *chosen != '\0'
                                 ? chosen
                                 : std::string(KIVO_BOARD_APPLIANCE_BUILD) + "/unit-tests.txt";
    const auto programs = ReadUnitTestList(list);
    ASSERT_FALSE(programs.empty()) << "no unit test programs listed in " << list;

    BoardSetup setup;
    setup.options.flash = kivo::sim::StandardFlash(kivo::sim::Board::Normal);
    setup.applianceRoot = false;
    AddTestTrees(setup);
    setup.options.files["/.board/unit-tests.txt"] = ListForTheBoard(programs);
    EmulatedBoard board(setup);
    std::cout << kivo::board::ElfLine(programs.front().program) << "\n";
    // Each program's line as soon as it has ended.
    const auto programEnded = [&](const std::string& name, const BoardStep& step) {
        if (name == "cpu") {
            std::cout << "board CPU: " << kivo::board::CpuOf(step.output) << "\n";
            return;
        }
        const Outcome outcome = ReadOutcome(name, step);
        std::printf("  %-44s %3d passed, %d failed, %2zu skipped, %6.1f s\n",
                    fs::path(name).filename().c_str(), outcome.passed,
                    static_cast<int>(outcome.failed.size()), outcome.skipped.size(),
                    static_cast<double>(step.took.count()) / 1000);
        std::fflush(stdout);
    };
    // The console as it comes, for a look at a run that hangs or fails.
    std::ofstream console(kConsoleFile, std::ios::trunc);
    const auto keepLine = [&](const std::string& line) { console << line << std::endl; };
    const BoardRun run = board.Boot(Scenario(), std::chrono::minutes(40), keepLine, programEnded);
    ASSERT_TRUE(run.finished) << (run.timedOut ? "the board ran out of time\n" : "") << run.console;

    int passed = 0;
    int failed = 0;
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& program : programs) {
        SCOPED_TRACE(program.program);
        const BoardStep step = run.Step(program.program);
        const Outcome outcome = ReadOutcome(program.program, step);
        passed += outcome.passed;
        failed += static_cast<int>(outcome.failed.size());
        skipped.insert(skipped.end(), outcome.skipped.begin(), outcome.skipped.end());
        EXPECT_THAT(outcome.failed, ::testing::IsEmpty()) << step.output;
    }
    std::printf("board: %d passed, %d failed, %zu skipped (%.1f s)\n", passed, failed,
                skipped.size(), static_cast<double>(run.took.count()) / 1000);
    for (const auto& [test, reason] : skipped) {
        std::printf("  skipped %s: %s\n", test.c_str(), reason.c_str());
    }
}

}  // namespace
