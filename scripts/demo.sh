#!/bin/sh
# The demo: a full update of the simulated appliance (run as root). Options go to kivo-demo:
# --junior for the junior board, --plain for a log-friendly progress display, --fail <point> to
# watch the update meet a fault and roll back, --old-release for the configuration migration of
# an appliance that ran build 2173 (every changed file as a unified diff, then the step log).
#
# It installs and builds only what the demo runs (scripts/demo-packages.txt; the programs, the
# simulated appliance and its tools), so the appliance starts without waiting for the tests.
# A build directory that ./scripts/test.sh has set up for everything stays so; the demo's
# targets are built in it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh demo
if ! grep -qx 'KIVO_TESTS:BOOL=ON' build/default/CMakeCache.txt 2>/dev/null; then
    cmake --preset demo >/dev/null
fi
cmake --build --preset demo
exec build/default/sim/kivo-demo "$@"
