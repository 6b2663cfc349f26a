#!/bin/sh
# Builds everything and runs every test (run as root: the end-to-end tests use namespaces,
# mounts and loop devices). Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default -j2 "$@"
