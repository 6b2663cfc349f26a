#!/bin/sh
# Checks a Debian package of the two programs: it holds exactly the two programs (stripped), their
# documentation and manual pages, the copyright file, the changelog and the lintian overrides;
# Debian's package checker, lintian, finds no error or warning that the overrides do not explain
# and no override left unused. For the host's architecture: installed on a fresh root that holds only the
# packages it depends on (and theirs, copied from the host's installed packages), "updater -h"
# runs. For another architecture (a build with a sysroot from scripts/make-sysroot.sh or, for the
# appliance, scripts/build-appliance-libs.sh): the programs name the target's loader and no run
# path, and every library they load (the Unicode libraries included, which they load by name)
# belongs to a package the package depends on. Run as root.
#
#   scripts/check-package.sh <package.deb>
set -eu
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
work=$(mktemp -d "$PWD/build/package-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "package contents (dpkg-deb -c):"
dpkg-deb -c "$deb" | sed 's/^/  /'
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$work/files"
printf '%s\n' ./usr/kivo/bin/updater ./var/packages/MailDepot/target/bin/mailupdater \
    ./usr/share/doc/kivo-update-tools/README ./usr/share/doc/kivo-update-tools/copyright \
    ./usr/share/doc/kivo-update-tools/changelog.gz ./usr/share/man/man8/updater.8.gz \
    ./usr/share/man/man8/mailupdater.8.gz ./usr/share/lintian/overrides/kivo-update-tools |
    sort > "$work/expected"
if ! cmp -s "$work/files" "$work/expected"; then
    echo "the package holds other files than the two programs and their documentation:" >&2
    diff "$work/expected" "$work/files" >&2 || true
    exit 1
fi

# lintian reads the package alone (any architecture: it runs nothing of it). An error or a
# warning fails the check unless the package's overrides explain it; informational tags are
# shown and pass, except that an override matching nothing fails too: the layout it explained
# has changed. The overridden tags are shown with their reasons, which makes lintian's own
# status 2 even for a clean package, so the verdict is read from its output; any other status
# than 0 or 2 means lintian itself failed. Its note that it runs as root is left out.
command -v lintian > /dev/null || { echo "lintian is not installed (scripts/packages.txt)" >&2; exit 1; }
echo "lintian:"
status=0
lintian --display-info --show-overrides --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 ||
    status=$?
grep -vx 'running with root privileges is not recommended!' "$work/lintian" | sed 's/^/  /' || true
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    echo "lintian failed (status $status)" >&2
    exit 1
fi
if grep -q '^[EW]: ' "$work/lintian"; then
    echo "lintian found errors or warnings that no override explains" >&2
    exit 1
fi
if grep -q '^I: [^ ]*: unused-override ' "$work/lintian"; then
    echo "an override in the package matches nothing lintian reports" >&2
    exit 1
fi

names() { tr ',|' '\n\n' | sed -e 's/(.*//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' || true; }
programs="usr/kivo/bin/updater var/packages/MailDepot/target/bin/mailupdater"
stripped() {
    for program in $programs; do
        if readelf -S "$1/$program" | grep -q '\.symtab'; then
            echo "$program is not stripped" >&2
            exit 1
        fi
    done
}

# The package of a library of another architecture: the sysroot's package that holds it (from
# the index of "package file-name" lines made below), or the cross compiler's C library
# (libc6-<arch>-cross stands for libc6), or else (a machine whose sysroot holds no packages, as
# the appliance's) the host's package of the same library: the distribution names a library's
# package by the library, the same on every architecture.
library_package() {
    package=$(awk -v name="$1" '$2 == name { print $1; exit }' "$work/sysroot-files")
    if [ -z "$package" ]; then
        package=$(dpkg -S "/usr/*/lib/$1" 2>/dev/null | sed -n "s/^\([^:]*\)-$2-cross: .*/\1/p" |
            head -n 1)
    fi
    if [ -z "$package" ]; then
        package=$(dpkg -S "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$1" 2>/dev/null |
            sed -n 's/^\([^:,]*\)\(:[^:,]*\)\{0,1\}: .*/\1/p' | head -n 1)
    fi
    echo "$package"
}

arch=$(dpkg-deb -f "$deb" Architecture)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    root="$work/root"
    dpkg-deb -x "$deb" "$root"
    stripped "$root"
    dpkg-deb -f "$deb" Depends | names > "$work/depends"
    for archive in "build/sysroot-$arch.apt/cache/archives"/*.deb; do
        [ -f "$archive" ] || continue
        package=$(dpkg-deb -f "$archive" Package)
        dpkg-deb -c "$archive" | sed -e 's/ -> .*//' -e 's|.*/||' -e "s|^|$package |"
    done > "$work/sysroot-files"
    for program in $programs; do
        loader=$(readelf -l "$root/$program" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
        case "$loader" in
            /lib/*) ;;
            *) echo "$program names the loader '$loader', not the target's" >&2; exit 1 ;;
        esac
        if readelf -d "$root/$program" | grep -Eq '\((RPATH|RUNPATH)\)'; then
            echo "$program keeps a run path" >&2
            exit 1
        fi
        { readelf -d "$root/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
          grep -ao 'libicu[a-z0-9]*\.so\.[0-9]*' "$root/$program" || true; } | sort -u |
        while read -r library; do
            package=$(library_package "$library" "$arch")
            if [ -z "$package" ] || ! grep -qx "$package" "$work/depends"; then
                echo "$program needs $library (package '${package:-unknown}'), not in Depends" >&2
                exit 1
            fi
            echo "  $program: $library from $package"
        done
    done
    echo "package check passed ($arch: its programs are not run here)"
    exit 0
fi

# The dependency closure, by package name, from the host's package database.
dpkg-deb -f "$deb" Depends | names > "$work/queue"
: > "$work/closure"
while [ -s "$work/queue" ]; do
    package=$(head -n 1 "$work/queue")
    sed -i 1d "$work/queue"
    grep -qx "$package" "$work/closure" && continue
    dpkg-query -W "$package" > /dev/null 2>&1 || continue  # an alternative not installed
    echo "$package" >> "$work/closure"
    dpkg-query -W -f='${Depends},${Pre-Depends}\n' "$package" | names >> "$work/queue"
done
echo "fresh root with $(wc -l < "$work/closure") packages: $(tr '\n' ' ' < "$work/closure")"
root="$work/root"
mkdir -p "$root/tmp" "$root/var/log" "$root/var/run" "$root/usr/bin" "$root/usr/sbin" \
    "$root/usr/lib" "$root/usr/lib64"
for merged in bin sbin lib lib64; do ln -s "usr/$merged" "$root/$merged"; done  # as Debian 12
while read -r package; do
    dpkg -L "$package" | while read -r path; do
        case "$path" in /bin | /sbin | /lib | /lib64) continue ;; esac
        if [ -f "$path" ] || [ -L "$path" ]; then echo "${path#/}"; fi
    done
done < "$work/closure" > "$work/paths"
tar --no-recursion -C / -cf - -T "$work/paths" | tar -C "$root" -xf -
dpkg-deb -x "$deb" "$root"

stripped "$root"
echo "updater -h in the fresh root:"
unshare --mount --fork chroot "$root" /usr/kivo/bin/updater -h > "$work/help" 2>&1 || {
    cat "$work/help" >&2
    echo "updater -h failed in the fresh root" >&2
    exit 1
}
sed 's/^/  /' "$work/help"
echo "package check passed"
