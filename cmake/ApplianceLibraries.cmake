# The appliance's own libraries for a build for the appliance (the powerpc preset).
#
# By default the programs link the static SQLite and Berkeley DB of the sysroot, which
# scripts/build-appliance-libs.sh cross-builds from the distribution's source packages (found
# there like any library of a sysroot). KIVO_APPLIANCE_LIBS instead names a directory with a
# firmware team's own builds: libdb.a, and libsqlite3.a or the appliance's shared libsqlite3.so
# (the package then depends on the appliance's SQLite); their headers are the host's packages of
# the same libraries. ICU is loaded when a Unicode operation first needs it, and the appliance
# provides it: only ICU's headers are used, the host's, which are the same on every architecture.
set(KIVO_APPLIANCE_LIBS "" CACHE PATH
    "Directory with libdb.a and libsqlite3.a or libsqlite3.so (unset: the sysroot's libraries)")

# Only these headers of the host are visible to the cross compiler, never its C library's.
set(kivo_headers ${CMAKE_BINARY_DIR}/appliance-headers)
file(MAKE_DIRECTORY ${kivo_headers})
set(kivo_host_headers unicode)
if(KIVO_APPLIANCE_LIBS)
  list(APPEND kivo_host_headers sqlite3.h db_185.h db.h)
endif()
foreach(header ${kivo_host_headers})
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} missing (packages libicu-dev, libsqlite3-dev, "
                        "libdb-dev)")
  endif()
  file(CREATE_LINK /usr/include/${header} ${kivo_headers}/${header} SYMBOLIC)
endforeach()

add_library(PkgConfig::ICU INTERFACE IMPORTED)
target_include_directories(PkgConfig::ICU SYSTEM INTERFACE ${kivo_headers})
set(KIVO_SQLITE_STATIC ON)

if(KIVO_APPLIANCE_LIBS)
  set(kivo_sqlite "")
  foreach(library libsqlite3.a libsqlite3.so)
    if(NOT kivo_sqlite AND EXISTS ${KIVO_APPLIANCE_LIBS}/${library})
      set(kivo_sqlite ${KIVO_APPLIANCE_LIBS}/${library})
    endif()
  endforeach()
  if(NOT kivo_sqlite OR NOT EXISTS ${KIVO_APPLIANCE_LIBS}/libdb.a)
    message(FATAL_ERROR "KIVO_APPLIANCE_LIBS=${KIVO_APPLIANCE_LIBS} needs libdb.a and "
                        "libsqlite3.a or libsqlite3.so")
  endif()
  if(kivo_sqlite MATCHES "\\.so$")
    set(KIVO_SQLITE_STATIC OFF)
  endif()
  add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
  target_include_directories(PkgConfig::SQLITE3 SYSTEM INTERFACE ${kivo_headers})
  target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${kivo_sqlite})
  set(BDB185_INCLUDE_DIR ${kivo_headers})
  set(BDB_STATIC_LIBRARY ${KIVO_APPLIANCE_LIBS}/libdb.a)
endif()
