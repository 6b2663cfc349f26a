# s390x (big-endian, 64-bit): Debian's s390x cross compiler; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KIVO_TRIPLET s390x-linux-gnu)
set(KIVO_DEBIAN_ARCH s390x)
set(KIVO_MULTIARCH s390x-linux-gnu)
set(KIVO_LOADER ld64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
kivo_use_emulator(qemu-s390x)
