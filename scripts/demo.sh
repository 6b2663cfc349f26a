#!/bin/sh
# The demo: a full update of the simulated appliance (run as root). Options go to kivo-demo:
# --junior for the junior board, --plain for a log-friendly progress display, --fail <point> to
# watch the update meet a fault and roll back, --old-release for the configuration migration of
# an appliance that ran build 2173 (every changed file as a unified diff, then the step log),
# --board for the same update on the emulated board (with --junior and --plain).
#
# It installs and builds only what the demo runs (scripts/demo-packages.txt; the programs, the
# simulated appliance and its tools), so the appliance starts without waiting for the tests.
# A build directory that ./scripts/test.sh has set up for everything stays so; the demo's
# targets are built in it. With --board it also installs what the board needs
# (scripts/board-packages.txt) and builds the board preset's demo (build/board: the board's
# kernel and busybox from the distribution's sources, the appliance's build for its PowerPC).
set -eu
cd "$(dirname "$0")/.."
case " $* " in
    *" --board "*)
        ./scripts/install-deps.sh demo board
        cmake --preset board > /dev/null
        cmake --build --preset board-demo
        exec build/board/sim/kivo-demo "$@"
        ;;
esac
./scripts/install-deps.sh demo
if ! grep -qx 'KIVO_TESTS:BOOL=ON' build/default/CMakeCache.txt 2>/dev/null; then
    cmake --preset demo >/dev/null
fi
cmake --build --preset demo
exec build/default/sim/kivo-demo "$@"
