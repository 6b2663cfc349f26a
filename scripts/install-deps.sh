#!/bin/sh
# Installs the Debian packages listed in scripts/packages.txt, or those of the smaller lists named:
# "demo" the demo's, scripts/demo-packages.txt, "board" what the emulated board adds,
# scripts/board-packages.txt (run as root). Packages already installed are skipped, so the usual
# run costs one dpkg query. Prints one line per step; the package manager's own output goes to a
# log file, named when a step fails.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lists=""
[ $# -gt 0 ] || lists="$here/packages.txt"
for name in "$@"; do
    case "$name" in
        demo) lists="$lists $here/demo-packages.txt" ;;
        board) lists="$lists $here/board-packages.txt" ;;
        *) echo "usage: $0 [demo] [board]" >&2; exit 2 ;;
    esac
done
# shellcheck disable=SC2086 # one word per list
packages=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' $lists | sort -u)
missing=""
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $package" ;;
    esac
done
[ -n "$missing" ] || exit 0

mkdir -p "$here/../build"
log=$(cd "$here/../build" && pwd)/install-deps.log
: > "$log"
export DEBIAN_FRONTEND=noninteractive
echo "installing packages:$missing"
echo "  reading the package lists"
if ! apt-get update >> "$log" 2>&1; then
    echo "reading the package lists failed; apt-get's output is in $log" >&2
    exit 1
fi
count=$(echo $missing | wc -w)
echo "  downloading and installing $count packages (log: $log)"
# shellcheck disable=SC2086
if ! apt-get install -y --no-install-recommends $missing >> "$log" 2>&1; then
    echo "installing the packages failed; apt-get's output is in $log" >&2
    exit 1
fi
echo "  done"
