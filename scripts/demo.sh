#!/bin/sh
# The demo: a full update of the simulated appliance (run as root). Options go to kivo-demo:
# --junior for the junior board, --plain for a log-friendly progress display, --fail <point> to
# watch the update meet a fault and roll back, --old-release for the configuration migration of
# an appliance that ran build 2173 (every changed file as a unified diff, then the step log).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/sim/kivo-demo "$@"
