// Power cuts on the emulated board: the board switches itself off at a chosen system call of a
// program (the crash-point tool with --power-off), without a sync, and boots again from the same
// disk and flash. The guest's write-back and journal wait an hour (guest/board-init), so only
// what a program synced is on the disk after the cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "emulated-board/emulated_board.h"

namespace {

using kivo::board::BoardRun;
using kivo::board::BoardSetup;
using kivo::board::EmulatedBoard;

// Writes two files into the directory: the first synced (file and folder), the second not.
constexpr char kWriter[] =
    "#!/bin/sh\n"
    "echo synced > \"$1/synced\"\n"
    "sync \"$1/synced\" \"$1\"\n"
    "echo unsynced > \"$1/unsynced\"\n";

// The writer is counted once on the system partition, then run on /volume1 and cut at its last
// call (its exit): both files are written by then, one of them only into the page cache.
constexpr char kScenario[] =
    "mkdir -p /root/trial\n"
    "/.board/bin/crashpoint -- /bin/sh /root/writer /root/trial > /root/count\n"
    "calls=$(sed -n 's/^calls //p' /root/count)\n"
    "echo \"@@calls $calls\"\n"
    "board_step cut /.board/bin/crashpoint --kill-at \"$calls\" --power-off -- "
    "/bin/sh /root/writer /volume1\n";

TEST(BoardPowerCut, OnlyWhatWasSyncedIsThereAfterTheCut) {
    BoardSetup setup;
    setup.options.flash = kivo::sim::StandardFlash(kivo::sim::Board::Normal);
    setup.options.files["/root/writer"] = kWriter;
    EmulatedBoard board(setup);

    const BoardRun cut = board.Boot(kScenario);
    std::cout << "power cut run: " << cut.took.count() << " ms\n";
    ASSERT_FALSE(cut.timedOut) << cut.console;
    EXPECT_FALSE(cut.finished) << "the board went off in the middle of its scenario\n"
                               << cut.console;
    std::smatch calls;
    ASSERT_TRUE(std::regex_search(cut.console, calls, std::regex("@@calls ([1-9][0-9]*)\n")))
        << cut.console;
    EXPECT_EQ(cut.Step("cut").status, -1) << "the cut program never returned\n" << cut.console;
    EXPECT_THAT(cut.console, ::testing::HasSubstr("reboot: Power down"));
    // The kernel's log says where the power went: the writer's last call, its exit.
    EXPECT_EQ(kivo::board::PowerOffCall(cut), calls[1].str() + " exit_group") << cut.console;

    // The disk as the next boot finds it (the journal replayed as the kernel's mount does).
    const auto volume = board.VolumeTree();
    ASSERT_TRUE(volume.count("/synced")) << "the synced file is lost";
    EXPECT_EQ(volume.at("/synced"), "synced\n");
    const auto unsynced = volume.find("/unsynced");
    EXPECT_TRUE(unsynced == volume.end() || unsynced->second.empty())
        << "a file never synced survived the cut: " << unsynced->second;
    std::cout << "after the cut: /volume1/synced "
              << (volume.count("/synced") ? "\"" + volume.at("/synced").substr(0, 6) + "\""
                                          : "gone")
              << ", /volume1/unsynced "
              << (unsynced == volume.end() ? "gone" : "\"" + unsynced->second + "\"") << "\n";

    // The board itself, booted again from the same images, sees the same.
    const BoardRun again = board.Boot(
        "board_step look cat /volume1/synced\n"
        "board_step gone ls /volume1/unsynced\n");
    ASSERT_TRUE(again.finished) << again.console;
    EXPECT_EQ(again.Step("look").output, "synced\n");
    EXPECT_EQ(again.Step("look").status, 0);
    if (unsynced == volume.end()) {
        EXPECT_NE(again.Step("gone").status, 0);
    }
}

}  // namespace
