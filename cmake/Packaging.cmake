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

# Installed programs are always stripped (the appliance's flash and disk are small).
install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
install(TARGETS updater DESTINATION ${KIVO_UPDATER_INSTALL_DIR})
install(TARGETS mailupdater DESTINATION ${KIVO_MAILUPDATER_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README DESTINATION ${KIVO_DOC_INSTALL_DIR})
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
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KOS update tools: updater and mailupdater")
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
