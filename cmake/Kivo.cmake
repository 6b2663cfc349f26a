# Project-wide helpers: warnings, sanitizers, module names and per-library include roots.

set(KIVO_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wnon-virtual-dtor
    -Wcast-align -Wmissing-declarations -Werror)

# Large files and 64-bit times on 32-bit builds: statfs of a volume above 16 TiB, stat of a file
# above 2 GiB and times past 2038 must work on the appliance as on a 64-bit host.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# The flash driver's buffer call: 405 on the appliance's kernel (32-bit PowerPC). Builds for other
# machines use a number that is no system call of x86-64, i386 or s390x kernels, which the
# simulated appliance answers as the appliance's kernel does (common/appliance_kernel.h).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
  set(kivo_buffer_call 405)
else()
  set(kivo_buffer_call 1000)
endif()
set(KIVO_MTD_BUFFER_SYSCALL ${kivo_buffer_call} CACHE STRING
    "System call number of the flash driver's buffer call on the kernel this build is for")

if(KIVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzz builds: coverage instrumentation for all code, so libFuzzer is guided by the libraries'
# branches and not only by the fuzz target's own.
if(KIVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Every source file knows its module name (its base name without extension) as KIVO_MODULE;
# the logging and error-record macros stamp it on every report.
function(kivo_module_names target)
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    set_property(SOURCE "${src}" DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                 APPEND PROPERTY COMPILE_DEFINITIONS "KIVO_MODULE=\"${stem}\"")
  endforeach()
endfunction()

function(kivo_target_defaults target)
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  kivo_module_names(${target})
endfunction()

# kivo_library(<name> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# Headers sit next to their sources and are included as "<directory>/<header>". Only targets
# that link the library see that include root, so the layering is enforced at compile time.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  get_filename_component(directory ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${directory})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${directory} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_SYSTEM_DEPS})
  kivo_target_defaults(${name})
endfunction()

# kivo_program(<name> SOURCES ... DEPS ... [SHIPPED])
# A SHIPPED program runs on the appliance, also on the release an update replaces (the package
# carries its updater): it brings its own C++ runtime instead of depending on the one installed
# there, which also spares the dynamic loader that library's relocations at every start.
function(kivo_program name)
  cmake_parse_arguments(ARG "SHIPPED" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_SHIPPED)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  kivo_target_defaults(${name})
endfunction()

if(NOT KIVO_SHIPPED_ONLY AND (KIVO_TESTS OR KIVO_FUZZ))
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# kivo_test(<name> SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK <name>])
# LABELS default to "unit"; the sanitizer build runs the tests labelled "unit". A suite whose
# DEPS include kivo_private_mounts_main runs in its own mount namespace (tests/support);
# the others get the plain gtest main. Suites sharing a RESOURCE_LOCK never run at the same time
# (for tests that observe machine-wide state such as the process table).
function(kivo_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Without the simulated appliance (builds for other machines) an end-to-end suite is defined,
  # so its settings still apply, but neither built by default nor run.
  set(exclude "")
  if("e2e" IN_LIST ARG_LABELS AND NOT KIVO_SIM)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${exclude} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock)
  if(NOT "kivo_private_mounts_main" IN_LIST ARG_DEPS)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  kivo_target_defaults(${name})
  if(exclude)
    return()
  endif()
  if("unit" IN_LIST ARG_LABELS)
    kivo_list_unit_test(${name})
  endif()
  if(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}"
                         RESOURCE_LOCK ${ARG_RESOURCE_LOCK} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# kivo_list_unit_test(<target> [<argument> ...])
# Notes a unit test program for the build's list of them (kivo_write_unit_test_list): its working
# directory (this directory of the build, as ctest's), the program and its arguments.
function(kivo_list_unit_test target)
  set(line "${CMAKE_CURRENT_BINARY_DIR}\t$<TARGET_FILE:${target}>")
  foreach(argument IN LISTS ARGN)
    string(APPEND line "\t${argument}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KIVO_UNIT_TEST_LINES "${line}")
endfunction()

# Writes <build>/unit-tests.txt: one unit test program a line, "<working directory><TAB><program>
# [<TAB><argument>]...", in the order they were defined. The emulated board runs a build's unit
# tests from this list, on a machine without ctest.
function(kivo_write_unit_test_list)
  get_property(lines GLOBAL PROPERTY KIVO_UNIT_TEST_LINES)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/unit-tests.txt CONTENT "${content}\n")
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, so areas can be added
# without editing a shared list.
function(kivo_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
