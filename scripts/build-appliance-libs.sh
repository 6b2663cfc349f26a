#!/bin/sh
# Builds the sysroot of the appliance (32-bit big-endian PowerPC), for which the distribution has
# no binary packages: the appliance's libraries the programs link (SQLite, Berkeley DB with its
# 1.85 interface) and those the unit tests link (GoogleTest, libseccomp), as static libraries
# cross-built from the distribution's source packages of the releases installed on this host.
# apt-get source fetches and verifies them through a source list of this script's own, made from
# the machine's apt configuration (its sources with type deb-src) and kept with apt's state beside
# the directory: the machine's apt configuration and package lists stay as they were. Nothing
# else is downloaded. A sysroot already made from the same sources by the same script is kept.
#
#   scripts/build-appliance-libs.sh <directory>
#
# The directory gets the distribution's layout (usr/include, usr/lib/powerpc-linux-gnu with
# pkgconfig/ and cmake/). Prints one line per step; the tools' output goes to
# <directory>.build/log, named on failure. KIVO_BUILD_JOBS sets the parallel jobs (default: the
# processors).
set -eu
root=$(realpath -m "$1")
triplet=powerpc-linux-gnu
libdir=/usr/lib/$triplet
jobs=${KIVO_BUILD_JOBS:-$(nproc)}
# Large files and 64-bit times, as the rest of a 32-bit build: the tests' headers and these
# libraries must agree on off_t and time_t.
cflags="-O2 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"

# The source packages of the host's own libraries, at the host's versions.
sources=$(dpkg-query -W -f='${source:Package}=${source:Version} ' \
    libsqlite3-0 libdb5.3 libgtest-dev libseccomp2) || {
    echo "appliance libraries: the host's SQLite, Berkeley DB, GoogleTest or libseccomp is not" \
        "installed (scripts/install-deps.sh)" >&2
    exit 1
}
wanted="$triplet $sources$(cat "$0" "$(dirname "$0")/private-apt.sh" | sha256sum | cut -d' ' -f1)"
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$wanted" ]; then
    exit 0
fi

work="$root.build"
state="$work/apt"
log="$work/log"
rm -rf "$root" "$work"
mkdir -p "$root" "$work/src"
: > "$log"
fail() {
    echo "appliance libraries: $1 failed; see $log" >&2
    exit 1
}
step() {
    echo "appliance libraries: $1"
    echo "== $1" >> "$log"
}

. "$(dirname "$0")/private-apt.sh"
private_apt_setup "$state" "$log"
step "reading the source package index"
apt_private update || fail "reading the source package index"
step "fetching ${sources% }"
# shellcheck disable=SC2086 # one word per source package
(cd "$work/src" && apt_private source $sources) || fail "fetching the source packages"
source_tree() {
    for tree in "$work/src/$1"-*/; do
        [ -d "$tree" ] && { echo "${tree%/}"; return; }
    done
    fail "unpacking $1"
}
# configure_for_appliance <more C flags> <configure script> [option ...]
configure_for_appliance() {
    more_cflags=$1
    shift
    "$@" --build="$(gcc -dumpmachine)" --host=$triplet --prefix=/usr --libdir=$libdir \
        --disable-shared --enable-static CFLAGS="$cflags $more_cflags" >> "$log" 2>&1
}

# SQLite as its amalgamation (one file), with the options of the distribution's own build; its
# generators run on the host, and tclsh writes the amalgamation.
step "SQLite"
mkdir "$work/sqlite3"
(
    cd "$work/sqlite3"
    # The distribution's makefile then builds its generators with the host's compiler.
    export CROSS_BUILDING=yes
    options="-fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
        -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 \
        -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 \
        -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
        -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION \
        -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 \
        -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
        -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB \
        -DSQLITE_MAX_VARIABLE_NUMBER=250000"
    # The distribution's build does not use malloc_usable_size either.
    configure_for_appliance "$options" "$(source_tree sqlite3)/configure" --disable-tcl \
        --disable-readline --disable-editline --enable-threadsafe --enable-load-extension \
        --enable-json --enable-fts4 --enable-fts5 ac_cv_func_malloc_usable_size=no BUILD_CC=gcc &&
        make -j"$jobs" libsqlite3.la >> "$log" 2>&1 &&
        make DESTDIR="$root" lib_install >> "$log" 2>&1 &&
        install -D -m 644 -t "$root/usr/include" sqlite3.h &&
        install -D -m 644 -t "$root$libdir/pkgconfig" sqlite3.pc
) || fail "building SQLite"

step "Berkeley DB (static, with the 1.85 interface)"
mkdir "$work/db"
(
    cd "$work/db"
    configure_for_appliance "" "$(source_tree db5.3)/dist/configure" --enable-compat185 \
        --disable-cxx --disable-java --disable-tcl --disable-sql --disable-stl --disable-test \
        --with-mutex=POSIX/pthreads/library &&
        make -j"$jobs" libdb.a >> "$log" 2>&1 &&
        install -D -m 644 libdb.a "$root$libdir/libdb.a" &&
        install -D -m 644 -t "$root/usr/include" db.h db_185.h
) || fail "building Berkeley DB"

step "libseccomp"
mkdir "$work/seccomp"
(
    cd "$work/seccomp"
    configure_for_appliance "" "$(source_tree libseccomp)/configure" --disable-python &&
        make -j"$jobs" -C src libseccomp.la >> "$log" 2>&1 &&
        make -C src DESTDIR="$root" install-libLTLIBRARIES >> "$log" 2>&1 &&
        make -C include DESTDIR="$root" install >> "$log" 2>&1 &&
        make DESTDIR="$root" install-pkgconfDATA >> "$log" 2>&1
) || fail "building libseccomp"

step "GoogleTest"
(
    cmake -S "$(source_tree googletest)" -B "$work/googletest" -G Ninja \
        -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=powerpc \
        -DCMAKE_C_COMPILER=$triplet-gcc -DCMAKE_CXX_COMPILER=$triplet-g++ \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet >> "$log" 2>&1 &&
        cmake --build "$work/googletest" -j "$jobs" >> "$log" 2>&1 &&
        DESTDIR="$root" cmake --install "$work/googletest" >> "$log" 2>&1
) || fail "building GoogleTest"

# The libtool archives name build paths; the libraries are found without them.
find "$root" -name '*.la' -delete
echo "$wanted" > "$root/.packages"
# The sources and build trees are large; apt's state and the log stay.
rm -rf "$work/src" "$work/sqlite3" "$work/db" "$work/seccomp" "$work/googletest"
step "done: $root"
