#!/bin/sh
# Builds the emulated board's own software from the distribution's sources: the kernel (from
# the linux-source-6.1 package) with the board's configuration and the project's patch for the
# appliance's flash driver extensions, a static busybox (the distribution's source package with
# its static configuration, and cksum, which the updater runs as /usr/bin/cksum), a static
# strace (the unit tests' fault sweep traces with it), and the initramfs that mounts the board's
# system partition and starts the board there. The busybox and strace sources come through
# apt-get source with an apt state of this script's own (scripts/private-apt.sh). A directory
# built from the same sources, configuration, patch and script is kept.
#
#   emulated-board/build-board.sh <directory>
#
# The directory gets vmlinux, busybox, applets (busybox's applets, one path a line), strace and
# initramfs.cpio.gz. Prints one line per step; the tools' output goes to <directory>.build/log,
# named on failure. KIVO_BUILD_JOBS sets the parallel jobs (default: the processors).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1")
jobs=${KIVO_BUILD_JOBS:-$(nproc)}
cross=powerpc-linux-gnu-
kernel_tarball=/usr/src/linux-source-6.1.tar.xz

versions=$(dpkg-query -W -f='${Package}=${Version} ' linux-source-6.1 busybox-static strace \
    gcc-powerpc-linux-gnu qemu-user) || {
    echo "board: linux-source-6.1, busybox-static, strace, the PowerPC cross compiler or" \
        "qemu-user is not installed (scripts/install-deps.sh)" >&2
    exit 1
}
busybox_source="busybox=$(dpkg-query -W -f='${source:Version}' busybox-static)"
strace_source="strace=$(dpkg-query -W -f='${source:Version}' strace)"
inputs=$(cat "$0" "$here/../scripts/private-apt.sh" "$here/kernel/board.config" \
    "$here/kernel/flash-driver-extensions.patch" "$here/guest/initramfs-init" | sha256sum)
wanted="$versions$busybox_source $strace_source ${inputs%% *}"
if [ -f "$out/.inputs" ] && [ "$(cat "$out/.inputs")" = "$wanted" ]; then
    exit 0
fi

work="$out.build"
log="$work/log"
rm -rf "$out" "$work"
mkdir -p "$out" "$work/src"
: > "$log"
fail() {
    echo "board: $1 failed; see $log" >&2
    exit 1
}
step() {
    echo "board: $1"
    echo "== $1" >> "$log"
}

step "kernel: unpacking $kernel_tarball and applying the flash driver extensions"
tar -xf "$kernel_tarball" -C "$work/src" || fail "unpacking the kernel"
kernel_tree="$work/src/linux-source-6.1"
patch -d "$kernel_tree" -p1 < "$here/kernel/flash-driver-extensions.patch" >> "$log" 2>&1 ||
    fail "applying the kernel patch"

step "kernel: configuring (tinyconfig and the board's options)"
kmake() {
    make -C "$kernel_tree" O="$work/kernel" ARCH=powerpc CROSS_COMPILE=$cross "$@" >> "$log" 2>&1
}
kmake tinyconfig || fail "configuring the kernel"
(cd "$kernel_tree" && scripts/kconfig/merge_config.sh -m -O "$work/kernel" \
    "$work/kernel/.config" "$here/kernel/board.config") >> "$log" 2>&1 ||
    fail "merging the board's kernel options"
kmake olddefconfig || fail "configuring the kernel"
# Every option the board asks for must have survived the dependencies.
missing=$(sed -n 's/^\(CONFIG_[A-Z0-9_]*\)=\(.*\)$/\1=\2/p' "$here/kernel/board.config" |
    while IFS= read -r option; do
        case $option in
            *=n) ! grep -q "^${option%=n}=[ym]" "$work/kernel/.config" || echo "$option" ;;
            *) grep -qx "$option" "$work/kernel/.config" || echo "$option" ;;
        esac
    done)
[ -z "$missing" ] || { echo "board: kernel options not taken:" $missing >&2; exit 1; }

step "kernel: building"
kmake -j"$jobs" vmlinux || fail "building the kernel"
cp "$work/kernel/vmlinux" "$out/vmlinux"

step "busybox: fetching $busybox_source"
. "$here/../scripts/private-apt.sh"
private_apt_setup "$work/apt" "$log"
apt_private update || fail "reading the source package index"
(cd "$work/src" && apt_private source "$busybox_source") || fail "fetching busybox"
busybox_tree=$(find "$work/src" -maxdepth 1 -type d -name 'busybox-*' | head -n 1)
[ -n "$busybox_tree" ] || fail "unpacking busybox"

step "busybox: building (static)"
mkdir -p "$work/busybox"
sed 's/^# CONFIG_CKSUM is not set$/CONFIG_CKSUM=y/' "$busybox_tree/debian/config/pkg/static" \
    > "$work/busybox/.config"
(yes '' | make -C "$busybox_tree" O="$work/busybox" CROSS_COMPILE=$cross oldconfig) \
    >> "$log" 2>&1 || fail "configuring busybox"
grep -qx 'CONFIG_CKSUM=y' "$work/busybox/.config" || fail "configuring busybox's cksum"
make -C "$work/busybox" CROSS_COMPILE=$cross -j"$jobs" busybox >> "$log" 2>&1 ||
    fail "building busybox"
cp "$work/busybox/busybox" "$out/busybox"
qemu-ppc "$out/busybox" --list-full > "$out/applets" 2>> "$log" || fail "listing busybox's applets"

step "strace: fetching $strace_source"
(cd "$work/src" && apt_private source "$strace_source") || fail "fetching strace"
strace_tree=$(find "$work/src" -maxdepth 1 -type d -name 'strace-*' | head -n 1)
[ -n "$strace_tree" ] || fail "unpacking strace"

step "strace: building (static)"
mkdir -p "$work/strace"
(cd "$work/strace" && "$strace_tree/configure" --host=${cross%-} --enable-mpers=no \
    --disable-gcc-Werror --without-libdw --without-libunwind LDFLAGS=-static) >> "$log" 2>&1 ||
    fail "configuring strace"
make -C "$work/strace/src" -j"$jobs" >> "$log" 2>&1 || fail "building strace"
${cross}strip -o "$out/strace" "$work/strace/src/strace" || fail "stripping strace"

step "initramfs"
initramfs="$work/initramfs"
mkdir -p "$initramfs/bin" "$initramfs/dev" "$initramfs/proc" "$initramfs/newroot"
cp "$out/busybox" "$initramfs/bin/busybox"
install -m 755 "$here/guest/initramfs-init" "$initramfs/init"
(cd "$initramfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9n) \
    > "$out/initramfs.cpio.gz" || fail "packing the initramfs"

echo "$wanted" > "$out/.inputs"
# The source trees are large; the kernel's configuration and the log stay.
cp "$work/kernel/.config" "$work/kernel.config"
rm -rf "$work/src" "$work/kernel" "$work/busybox" "$work/strace" "$initramfs"
step "done: $out"
