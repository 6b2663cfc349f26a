#!/bin/sh
# Checks a Debian package of the host build: it holds exactly the two programs (stripped) and
# their documentation, and installed on a fresh root that holds only the packages it depends on
# (and theirs, copied from the host's installed packages), "updater -h" runs. Run as root.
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
printf '%s\n' ./usr/kivo/bin/updater ./usr/share/doc/kivo-update-tools/README \
    ./var/packages/MailDepot/target/bin/mailupdater | sort > "$work/expected"
if ! cmp -s "$work/files" "$work/expected"; then
    echo "the package holds other files than the two programs and their documentation:" >&2
    diff "$work/expected" "$work/files" >&2 || true
    exit 1
fi

# The dependency closure, by package name, from the host's package database.
names() { tr ',|' '\n\n' | sed -e 's/(.*//' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' || true; }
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

for program in usr/kivo/bin/updater var/packages/MailDepot/target/bin/mailupdater; do
    if readelf -S "$root/$program" | grep -q '\.symtab'; then
        echo "$program is not stripped" >&2
        exit 1
    fi
done
echo "updater -h in the fresh root:"
unshare --mount --fork chroot "$root" /usr/kivo/bin/updater -h > "$work/help" 2>&1 || {
    cat "$work/help" >&2
    echo "updater -h failed in the fresh root" >&2
    exit 1
}
sed 's/^/  /' "$work/help"
echo "package check passed"
