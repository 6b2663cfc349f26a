# 32-bit x86 (little-endian, 32-bit): Debian's i686 cross compiler. The tests run natively where
# the kernel runs 32-bit programs, else under qemu-user (qemu-i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KIVO_TRIPLET i686-linux-gnu)
set(KIVO_DEBIAN_ARCH i386)
set(KIVO_MULTIARCH i386-linux-gnu)
set(KIVO_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(kivo_probe ${CMAKE_BINARY_DIR}/CMakeFiles/kivo-i686-probe)
if(NOT EXISTS ${kivo_probe})
  file(WRITE ${kivo_probe}.c "int main(void) { return 0; }\n")
  execute_process(COMMAND ${KIVO_TRIPLET}-gcc -static ${kivo_probe}.c -o ${kivo_probe})
endif()
execute_process(COMMAND ${kivo_probe} RESULT_VARIABLE kivo_native ERROR_QUIET OUTPUT_QUIET)
if(NOT kivo_native STREQUAL "0")
  kivo_use_emulator(qemu-i386)
endif()
