# 32-bit x86 (little-endian, 32-bit): Debian's i686 cross compiler; the tests run natively, with
# the cross compiler's loader and C library named in the binaries, so the host needs no i386
# packages.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KIVO_TRIPLET i686-linux-gnu)
set(KIVO_DEBIAN_ARCH i386)
set(KIVO_MULTIARCH i386-linux-gnu)
set(KIVO_EXTRA_LINKER_FLAGS
    "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
