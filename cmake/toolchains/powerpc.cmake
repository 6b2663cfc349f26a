# The appliance: 32-bit big-endian PowerPC, with Debian's powerpc cross compiler. The
# distribution has no packages for this machine: scripts/build-appliance-libs.sh cross-builds
# the appliance's SQLite and Berkeley DB and the unit tests' GoogleTest and libseccomp from its
# source packages into the sysroot. There is no ICU for this machine here: the programs load the
# appliance's own when a Unicode operation first needs it (cmake/ApplianceLibraries.cmake), and
# the tests that need it skip. The tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(KIVO_TRIPLET powerpc-linux-gnu)
set(KIVO_DEBIAN_ARCH powerpc)
set(KIVO_MULTIARCH powerpc-linux-gnu)
set(KIVO_LOADER ld.so.1)
set(KIVO_SYSROOT_SCRIPT build-appliance-libs.sh)
set(KIVO_TARGET_HAS_ICU OFF)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
kivo_use_emulator(qemu-ppc)
