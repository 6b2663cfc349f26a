# Shared part of the toolchain files for other architectures: Debian's cross compiler for
# KIVO_TRIPLET (the C library and the C++ runtime come with it, under /usr/<triplet>) and a
# sysroot of the other libraries for KIVO_DEBIAN_ARCH (kept in build/, outside /tmp), made or
# brought up to date at every configure: by scripts/make-sysroot.sh from the distribution's
# packages or, for a machine it has no packages for, by the script KIVO_SYSROOT_SCRIPT names
# (scripts/<name> <directory>), in the same layout. The binaries name the cross compiler's loader
# (KIVO_LOADER) by its path and find every library by their run path (an old-style one, which also
# serves the libraries' own dependencies): they run on this host, natively or under qemu-user,
# without an installation of that machine and without qemu's path prefix (which would also hide
# the host's own root from the tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KIVO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIVO_TRIPLET}-g++)

get_filename_component(kivo_source ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(KIVO_SYSROOT ${kivo_source}/build/sysroot-${KIVO_DEBIAN_ARCH})
if(KIVO_SYSROOT_SCRIPT)
  set(kivo_sysroot_command ${kivo_source}/scripts/${KIVO_SYSROOT_SCRIPT} ${KIVO_SYSROOT})
else()
  set(kivo_sysroot_command ${kivo_source}/scripts/make-sysroot.sh ${KIVO_DEBIAN_ARCH} ${KIVO_SYSROOT})
endif()
execute_process(COMMAND ${kivo_sysroot_command} RESULT_VARIABLE kivo_sysroot_result)
if(NOT kivo_sysroot_result EQUAL 0)
  list(GET kivo_sysroot_command 0 kivo_sysroot_script)
  message(FATAL_ERROR "no sysroot for ${KIVO_DEBIAN_ARCH} (${kivo_sysroot_script})")
endif()

set(kivo_libdir ${KIVO_SYSROOT}/usr/lib/${KIVO_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH ${KIVO_SYSROOT} /usr/${KIVO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIVO_MULTIARCH})
set(ENV{PKG_CONFIG_LIBDIR} ${kivo_libdir}/pkgconfig:${KIVO_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${KIVO_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")
# Where the target's libraries lie, in the order they are searched.
set(KIVO_TARGET_LIBRARY_PATH ${kivo_libdir}:/usr/${KIVO_TRIPLET}/lib)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--disable-new-dtags -Wl,-rpath-link,${kivo_libdir} -Wl,-rpath,${KIVO_TARGET_LIBRARY_PATH} -Wl,--dynamic-linker=/usr/${KIVO_TRIPLET}/lib/${KIVO_LOADER}")

# The tests run under qemu-user, started by a host program that blocks settimeofday for the
# emulator and all it starts (zone_guard.c): the emulator has no seccomp, so the tests that reach
# the kernel's time zone cannot block it themselves. Built once, with the host's compiler.
macro(kivo_use_emulator emulator)
  set(kivo_guard ${kivo_source}/build/kivo-zone-guard)
  set(kivo_guard_source ${CMAKE_CURRENT_LIST_DIR}/zone_guard.c)
  if(NOT EXISTS ${kivo_guard} OR ${kivo_guard_source} IS_NEWER_THAN ${kivo_guard})
    execute_process(COMMAND cc -O2 -Wall -Werror -o ${kivo_guard} ${kivo_guard_source} -lseccomp
                    RESULT_VARIABLE kivo_guard_result)
    if(NOT kivo_guard_result EQUAL 0)
      message(FATAL_ERROR "cannot build ${kivo_guard} (needs libseccomp-dev)")
    endif()
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${kivo_guard} ${emulator})
endmacro()
