# Installing the two programs where the appliance keeps them, and a Debian package of both.
#
#   cmake --install build/<preset> [--prefix ...]   (DESTDIR honoured; always stripped)
#   cpack --config build/<preset>/CPackConfig.cmake -B build/<preset>/package
#
# The paths are absolute, as on the appliance: the updater beside the system's own tools, the
# mail package's updater in the mail package's tree.
set(KIVO_UPDATER_INSTALL_DIR /usr/kivo/bin CACHE STRING "Where updater is installed")
set(KIVO_MAILUPDATER_INSTALL_DIR /var/packages/MailDepot/target/bin CACHE STRING
    "Where mailupdater is installed")
set(KIVO_DOC_INSTALL_DIR /usr/share/doc/kivo-update-tools)
set(KIVO_MAN_INSTALL_DIR /usr/share/man/man8)
set(KIVO_LINTIAN_OVERRIDES_DIR /usr/share/lintian/overrides)

# The package's version and date are those of the newest entry of packaging/changelog, as for any
# Debian package: its first line names the version, its trailer line the date.
set(kivo_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kivo_changelog})
file(STRINGS ${kivo_changelog} kivo_changelog_head LIMIT_COUNT 1)
if(NOT kivo_changelog_head MATCHES "^kivo-update-tools \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line names no version: ${kivo_changelog_head}")
endif()
set(KIVO_PACKAGE_VERSION ${CMAKE_MATCH_1})
file(STRINGS ${kivo_changelog} kivo_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT kivo_changelog_trailer MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry has no date: ${kivo_changelog_trailer}")
endif()
set(kivo_day ${CMAKE_MATCH_1})
set(kivo_year ${CMAKE_MATCH_3})
set(kivo_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND kivo_months ${CMAKE_MATCH_2} kivo_month)
if(kivo_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: no month in ${kivo_changelog_trailer}")
endif()
math(EXPR kivo_month "${kivo_month} + 1")
foreach(part kivo_month kivo_day)
  string(REGEX REPLACE "^([0-9])$" "0\\1" ${part} "${${part}}")
endforeach()
set(KIVO_PACKAGE_DATE ${kivo_year}-${kivo_month}-${kivo_day})

# The manual pages (small roff sources, given the version and date) and the changelog, compressed
# as Debian wants them: gzip -9 without a name or time stamp, so that a rebuild gives the same
# bytes. The unit test of the pages reads them uncompressed, beside.
set(KIVO_PACKAGE_BUILD_DIR ${PROJECT_BINARY_DIR}/packaging)
find_program(KIVO_GZIP gzip REQUIRED)
set(kivo_compressed_docs "")
foreach(document man/updater.8 man/mailupdater.8 changelog)
  get_filename_component(name ${document} NAME)
  if(document MATCHES "^man/")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${document}.in ${KIVO_PACKAGE_BUILD_DIR}/${name}
                   @ONLY)
  else()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${document} ${KIVO_PACKAGE_BUILD_DIR}/${name}
                   COPYONLY)
  endif()
  add_custom_command(OUTPUT ${KIVO_PACKAGE_BUILD_DIR}/${name}.gz
                     COMMAND ${KIVO_GZIP} -9 -n -k -f ${name}
                     WORKING_DIRECTORY ${KIVO_PACKAGE_BUILD_DIR}
                     DEPENDS ${KIVO_PACKAGE_BUILD_DIR}/${name}
                     COMMENT "Compressing ${name}" VERBATIM)
  list(APPEND kivo_compressed_docs ${KIVO_PACKAGE_BUILD_DIR}/${name}.gz)
endforeach()
add_custom_target(package_documents ALL DEPENDS ${kivo_compressed_docs})

# Installed programs are always stripped (the appliance's flash and disk are small).
install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
install(TARGETS updater DESTINATION ${KIVO_UPDATER_INSTALL_DIR})
install(TARGETS mailupdater DESTINATION ${KIVO_MAILUPDATER_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${KIVO_PACKAGE_BUILD_DIR}/changelog.gz
        DESTINATION ${KIVO_DOC_INSTALL_DIR})
install(FILES ${KIVO_PACKAGE_BUILD_DIR}/updater.8.gz ${KIVO_PACKAGE_BUILD_DIR}/mailupdater.8.gz
        DESTINATION ${KIVO_MAN_INSTALL_DIR})
# The appliance's layout, which the package checker would otherwise report (each entry says why).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${KIVO_LINTIAN_OVERRIDES_DIR} RENAME kivo-update-tools)
# A build for another machine links its programs with the cross compiler's loader, named by its
# path on this host, and a run path into the build tree, so that its tests run here. Installed,
# the programs name the target's own loader and no run path.
if(KIVO_LOADER)
  find_program(KIVO_PATCHELF patchelf REQUIRED)
  foreach(installed ${KIVO_UPDATER_INSTALL_DIR}/updater ${KIVO_MAILUPDATER_INSTALL_DIR}/mailupdater)
    install(CODE "
      execute_process(COMMAND ${KIVO_PATCHELF} --set-interpreter /lib/${KIVO_LOADER} --remove-rpath
                              \$ENV{DESTDIR}${installed} RESULT_VARIABLE kivo_patched)
      if(NOT kivo_patched EQUAL 0)
        message(FATAL_ERROR \"cannot give \$ENV{DESTDIR}${installed} the target's loader\")
      endif()")
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo-update-tools)
set(CPACK_PACKAGE_VERSION ${KIVO_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KOS update tools: updater and mailupdater")
# The extended description, below the summary line. Read here, not named as the description file:
# cpack escapes that file's text for XML ("'" would become "&apos;").
file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_PACKAGE_CONTACT "KOS firmware team <firmware@kivo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
if(NOT CMAKE_CROSSCOMPILING)
  # The shared libraries the programs link, with the versions, from the host's package database;
  # ICU is loaded by name when a Unicode operation first needs it, so it is named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libicu72 (>= 72.1~rc-1~)")
else()
  # The host's package database knows nothing of another architecture's libraries: the
  # programs' shared libraries are named here (the C++ runtime is linked in); the package check
  # (scripts/check-package.sh) finds the package of every library the programs need and fails
  # when one is missing here.
  if(KIVO_DEBIAN_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIVO_DEBIAN_ARCH})
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libicu72 (>= 72.1~rc-1~)")
  # The appliance's build links its SQLite in, unless it links the appliance's shared one.
  if(NOT KIVO_SQLITE_STATIC)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libsqlite3-0 (>= 3.40.0)")
  endif()
endif()
include(CPack)
