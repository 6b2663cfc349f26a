#!/bin/sh
# Makes a sysroot for a build for another architecture: the distribution's packages of the
# libraries the unit tests link (ICU, SQLite, Berkeley DB, GoogleTest, libseccomp) for that
# architecture, downloaded by apt with a private package index and unpacked into the directory.
# Nothing is installed on the host and its apt configuration is left alone; the C library and the
# C++ runtime come with the cross compiler. A sysroot already made from the same list is kept.
#
#   scripts/make-sysroot.sh <debian architecture> <directory>      (i386, s390x ...)
#
# Prints one line per step; apt's output goes to <directory>.apt/log, named on failure.
set -eu
arch=$1
root=$2
packages="libicu-dev libicu72 libsqlite3-dev libsqlite3-0 libdb5.3-dev libdb5.3 libgtest-dev
libgmock-dev libseccomp-dev libseccomp2"
wanted="$arch $(echo $packages)"
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$wanted" ]; then
    exit 0
fi
state="$root.apt"
log="$state/log"
rm -rf "$root" "$state"
mkdir -p "$root" "$state/lists/partial" "$state/cache/archives/partial"
: > "$state/status"
: > "$log"
fail() {
    echo "sysroot for $arch: $1 failed; see $log" >&2
    exit 1
}
# shellcheck disable=SC2086
apt_private() {
    apt-get -q -o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
        -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
        -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 "$@" >> "$log" 2>&1
}
echo "sysroot for $arch: reading the package index"
apt_private update || fail "reading the package index"
echo "sysroot for $arch: downloading $(echo $packages)"
# shellcheck disable=SC2086
(cd "$state/cache/archives" && apt_private download $packages) || fail "downloading"
echo "sysroot for $arch: unpacking into $root"
for deb in "$state"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root" >> "$log" 2>&1 || fail "unpacking $(basename "$deb")"
done
echo "$wanted" > "$root/.packages"
