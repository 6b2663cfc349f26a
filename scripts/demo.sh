#!/bin/sh
# The demo: a full update of the simulated appliance (run as root).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -x build/default/sim/kivo-demo ]; then
    exec build/default/sim/kivo-demo "$@"
fi
cat <<'MSG'
The simulated appliance is not built yet, so the full update cannot be shown. What exists is
the updater's entry and update sequence; its stages report "not built" until their parts land.
Running `updater -h` and then a default update in a private mount namespace (so the host's
/tmp and /var/log are untouched):
MSG
unshare -m --propagation private sh -c '
    mount -t tmpfs demo /mnt && cp build/default/updater/updater /mnt/ &&
    mount -t tmpfs demo /tmp && mount -t tmpfs demo /var/log &&
    /mnt/updater -h; echo
    mkdir -p /tmp/pkg && cp /mnt/updater /tmp/pkg/ && cd /tmp/pkg && ./updater
    echo "updater exit status: $?"
    echo "progress record: [$(cat /tmp/update.progress)]"
    echo "update log:"; cat /var/log/kivoupdate.log'
