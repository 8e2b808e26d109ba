# The programs' version (from project()) for their --version, and their
# installation: the programs in bin, a man page each in section 1 and bash
# completion for their options, under the prefix; `cpack -G DEB` packs the
# same as a Debian package.
set(QEL_PROGRAMS qelutil qelmsg qelscript qellib)
if(TARGET qeldist)
  list(APPEND QEL_PROGRAMS qeldist)
endif()
foreach(program ${QEL_PROGRAMS})
  target_compile_definitions(${program} PRIVATE QEL_VERSION="${PROJECT_VERSION}")
endforeach()
# The programs have the C++ runtime linked in: loading and relocating its
# shared library took about 0.9 of the utility's 2.4 ms of start-up, and a
# quarter of its memory at the menu. Not under the sanitizers, whose runtime
# expects the shared one.
if(NOT QEL_SANITIZE)
  foreach(program ${QEL_PROGRAMS})
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endforeach()
endif()
if(TARGET qelutil_tests)
  target_compile_definitions(qelutil_tests PRIVATE QEL_VERSION="${PROJECT_VERSION}"
                             QEL_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()

include(GNUInstallDirs)
install(TARGETS ${QEL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program ${QEL_PROGRAMS})
  # The pages carry the version of the build.
  set(VERSION ${PROJECT_VERSION})
  configure_file(${CMAKE_SOURCE_DIR}/man/${program}.1 ${CMAKE_BINARY_DIR}/man/${program}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/completions/${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

# The demo distribution and its drive map, run from where they lie.
install(DIRECTORY ${CMAKE_BINARY_DIR}/demo-distribution/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qelutil/demo
        PATTERN C EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/demo/demo.rsp DESTINATION ${CMAKE_INSTALL_DATADIR}/qelutil/demo)

set(CPACK_PACKAGE_NAME qelutil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "menu-driven installation utility for products on distribution diskettes")
set(CPACK_PACKAGE_CONTACT "qelutil maintainers <qelutil@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies are what dpkg-shlibdeps (dpkg-dev) finds the programs
# load, with the versions their symbols need: the C library alone, but in a
# build under the sanitizers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
