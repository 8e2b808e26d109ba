# The programs' version (from project()) for their --version, and their
# installation: the programs in bin, a man page each in section 1, bash
# completion for their options, and the package's changelog and copyright,
# under the prefix; `cpack -G DEB` packs the same as a Debian package that
# lintian accepts (tests/packaging_test.cc runs it).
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

# Loaded at the first use of their media, where dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libdsk4, libarchive13")
# The one address of the package's maintainer: the Debian package's
# Maintainer field, its changelog and its copyright file.
set(QEL_MAINTAINER "qelutil maintainers <maintainers@qelutil.org>")

include(GNUInstallDirs)
install(TARGETS ${QEL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Installed documents that Debian keeps compressed (the man pages and the
# changelog) are configured into the build tree and gzipped there at the
# highest compression, without a name or time in the header, so that the
# same sources give the same bytes.
set(qel_compressed)
function(qel_compressed_document source configured)
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${configured}.gz
                     COMMAND gzip -9 -n -k -f ${configured}
                     DEPENDS ${configured} VERBATIM)
  set(qel_compressed ${qel_compressed} ${configured}.gz PARENT_SCOPE)
endfunction()

# The pages carry the version of the build.
set(VERSION ${PROJECT_VERSION})
foreach(program ${QEL_PROGRAMS})
  qel_compressed_document(${CMAKE_SOURCE_DIR}/man/${program}.1
                          ${CMAKE_BINARY_DIR}/man/${program}.1)
  install(FILES ${CMAKE_BINARY_DIR}/man/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/completions/${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()
# A native Debian package's changelog and its copyright in the
# machine-readable format, where Debian keeps them for every package.
set(qel_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/qelutil)
qel_compressed_document(${CMAKE_SOURCE_DIR}/cmake/debian/changelog
                        ${CMAKE_BINARY_DIR}/doc/changelog)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_BINARY_DIR}/doc/copyright
        DESTINATION ${qel_doc_dir})
add_custom_target(qel_documents ALL DEPENDS ${qel_compressed})

# The demo distribution and its drive map, run from where they lie.
install(DIRECTORY ${CMAKE_BINARY_DIR}/demo-distribution/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qelutil/demo
        PATTERN C EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/demo/demo.rsp DESTINATION ${CMAKE_INSTALL_DATADIR}/qelutil/demo)

set(CPACK_PACKAGE_NAME qelutil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "menu-driven installation utility for products on distribution diskettes")
set(CPACK_PACKAGE_DESCRIPTION
    "qelutil installs a product from its distribution diskettes into a target
directory: it finds each diskette by its volume label, copies the files
that the product's install script names, and merges the product's library
file into the one already installed. From further diskettes it updates
that library and installs driver files into it, and it keeps every change
whole or puts it back after a crash. The diskettes may be host
directories, FAT12, FAT16 or FAT32 images, or real drives; a hard-disk
image may be written.

The packagers' tools build and check a distribution: qelmsg the message
file, qelscript the install script, qellib the library and driver files,
and qeldist checks a whole distribution before it is shipped.")
set(CPACK_PACKAGE_CONTACT "${QEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs are shipped stripped; their symbols are not kept.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies are what dpkg-shlibdeps (dpkg-dev) finds the programs
# load, with the versions their symbols need: the C library alone, but in a
# build under the sanitizers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded only when a container image is mapped (dlopen, and qemu-nbd run).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnbd0, qemu-utils")
set(CPACK_GENERATOR DEB)
include(CPack)
