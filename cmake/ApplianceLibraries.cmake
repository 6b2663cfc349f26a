# The appliance's own libraries for a build for the appliance (the powerpc preset).
#
# The shipped code links SQLite as a shared library of the appliance and Berkeley DB statically;
# it loads the appliance's ICU when a Unicode operation first needs it, so only ICU's headers are
# used here. The libraries are not distribution packages for this architecture:
# KIVO_APPLIANCE_LIBS names a directory holding the appliance's libsqlite3.so and libdb.a. The
# headers are those of the host's packages of the same libraries, which are the same on every
# architecture. Without KIVO_APPLIANCE_LIBS the libraries and both programs are compiled, and
# the programs are not linked.
set(KIVO_APPLIANCE_LIBS "" CACHE PATH
    "Directory with the appliance's libsqlite3.so and libdb.a")

# Only these headers of the host are visible to the cross compiler, never its C library's.
set(kivo_headers ${CMAKE_BINARY_DIR}/appliance-headers)
file(MAKE_DIRECTORY ${kivo_headers})
foreach(header unicode sqlite3.h db_185.h db.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} missing (packages libicu-dev, libsqlite3-dev, "
                        "libdb-dev)")
  endif()
  file(CREATE_LINK /usr/include/${header} ${kivo_headers}/${header} SYMBOLIC)
endforeach()

add_library(PkgConfig::ICU INTERFACE IMPORTED)
target_include_directories(PkgConfig::ICU SYSTEM INTERFACE ${kivo_headers})
add_library(PkgConfig::SQLITE3 INTERFACE IMPORTED)
target_include_directories(PkgConfig::SQLITE3 SYSTEM INTERFACE ${kivo_headers})
set(BDB185_INCLUDE_DIR ${kivo_headers})

if(KIVO_APPLIANCE_LIBS)
  foreach(library libsqlite3.so libdb.a)
    if(NOT EXISTS ${KIVO_APPLIANCE_LIBS}/${library})
      message(FATAL_ERROR "KIVO_APPLIANCE_LIBS=${KIVO_APPLIANCE_LIBS} has no ${library}")
    endif()
  endforeach()
  target_link_libraries(PkgConfig::SQLITE3 INTERFACE ${KIVO_APPLIANCE_LIBS}/libsqlite3.so)
  set(BDB_STATIC_LIBRARY ${KIVO_APPLIANCE_LIBS}/libdb.a)
  set(KIVO_LINK_PROGRAMS ON)
else()
  message(WARNING "KIVO_APPLIANCE_LIBS is not set: linking updater and mailupdater needs the "
                  "appliance's SQLite and Berkeley DB (libsqlite3.so, libdb.a), so both programs are compiled but not linked. Set "
                  "-DKIVO_APPLIANCE_LIBS=<directory> to link them.")
  set(BDB_STATIC_LIBRARY "")
  set(KIVO_LINK_PROGRAMS OFF)
endif()
