// mailupdater: run by the mail package after an upgrade with the version installed before it.
// Prints only on a command-line error; the steps report to the system log, and the exit status
// reflects the command line alone.
#include "mailupdater/command_line.h"
#include "mailupdater/upgrade_list.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage();
        return 255;
    }
    if (ParseArgv(argc, argv) != 0) return 255;
    ExecUpgradeList();
    return 0;
}
