# Installation layout and the Debian packages.
#
# `cmake --install <build>` installs the agent and kelvra-ctl into bin/ and
# nothing else. The peer kit is the component `peers`, installed only when
# asked for (`--component peers`): only demos and tests need it. The
# components `agent-doc` and `peers-doc` hold the manual pages and what
# Debian asks of each package (copyright, changelog); they are installed
# into the packages, or when asked for.
#
# `cpack --config <build>/CPackConfig.cmake` (scripts/package.sh) makes two
# packages of them: kelvra-backup-provider (agent and kelvra-ctl) and
# kelvra-backup-provider-peers (the peer kit), with Depends computed by
# dpkg-shlibdeps from the stripped binaries. Packaging installs, never
# builds: the programs must be built first (scripts/package.sh does).

include(GNUInstallDirs)

set(KELVRA_PACKAGE_MAINTAINER "KelvraBackupProvider maintainers <maintainers@kelvra.example>"
    CACHE STRING "Maintainer field of the Debian packages: Name <address>")
if(NOT KELVRA_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<> ]+@[^<> ]+>$")
  message(FATAL_ERROR "KELVRA_PACKAGE_MAINTAINER must read \"Name <address>\", not \"${KELVRA_PACKAGE_MAINTAINER}\" "
                      "(give -DKELVRA_PACKAGE_MAINTAINER=... again)")
endif()
set(KELVRA_PACKAGE_NAME kelvra-backup-provider)
set(KELVRA_PEERS_PACKAGE_NAME ${KELVRA_PACKAGE_NAME}-peers)

# Directories made by installing are 0755 whatever the umask: a package's
# directories are checked for that.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The changelog's date is that of the sources (their last commit), so that
# the same sources give the same package; SOURCE_DATE_EPOCH overrides it.
set(KELVRA_PACKAGE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(KELVRA_PACKAGE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE KELVRA_PACKAGE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT KELVRA_PACKAGE_EPOCH MATCHES "^[0-9]+$")
  string(TIMESTAMP KELVRA_PACKAGE_EPOCH "%s" UTC)
endif()
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${KELVRA_PACKAGE_EPOCH})
string(TIMESTAMP KELVRA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

# Made when the tree is configured, so packaging needs nothing built but the
# programs: FILE configured from cmake/debian/FILE.in or FILE, then
# compressed as Debian wants it (gzip -9n: no name, no time stamp).
function(kelvra_compressed_doc source output)
  configure_file(${source} ${output} @ONLY)
  if(NOT EXISTS ${output}.gz OR ${output} IS_NEWER_THAN ${output}.gz)
    execute_process(COMMAND gzip -9nc ${output} OUTPUT_FILE ${output}.gz RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${output}: ${status}")
    endif()
  endif()
endfunction()

# A package's documentation, the component COMPONENT: its copyright file, its
# changelog and the manual pages of its programs.
function(kelvra_package_docs package component)
  set(directory ${PROJECT_BINARY_DIR}/debian/${package})
  set(KELVRA_CHANGELOG_PACKAGE ${package})
  kelvra_compressed_doc(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${directory}/changelog)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${directory}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  foreach(program IN LISTS ARGN)
    kelvra_compressed_doc(${PROJECT_SOURCE_DIR}/cmake/debian/${program}.1 ${directory}/man/${program}.1)
    install(FILES ${directory}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endfunction()
kelvra_package_docs(${KELVRA_PACKAGE_NAME} agent-doc KelvraBackupProvider kelvra-ctl)
kelvra_package_docs(${KELVRA_PEERS_PACKAGE_NAME} peers-doc kelvra-peers)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELVRA_PACKAGE_NAME})
set(CPACK_PACKAGE_CONTACT "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL agent agent-doc peers peers-doc)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_AGENT_GROUP agent)
set(CPACK_COMPONENT_AGENT-DOC_GROUP agent)
set(CPACK_COMPONENT_PEERS_GROUP peers)
set(CPACK_COMPONENT_PEERS-DOC_GROUP peers)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ${KELVRA_PACKAGE_NAME})
set(CPACK_DEBIAN_AGENT_DESCRIPTION "background backup agent of the Kelvra desktop client
KelvraBackupProvider is the desktop client's helper that backs up registered
folders. It has no user interface: the desktop application starts it and
steers it over a local HTTP endpoint on 127.0.0.1. The agent walks each
folder, leaves out what the upload-record database shows as uploaded, hands
the rest to the client's upload worker as signed upload tasks, and keeps
the folders current with inotify. It never transfers file content itself.
.
The package also holds kelvra-ctl, which sends one command to the agent's
control endpoint and prints the answer or the agent's status.")
set(CPACK_DEBIAN_PEERS_PACKAGE_NAME ${KELVRA_PEERS_PACKAGE_NAME})
set(CPACK_DEBIAN_PEERS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PEERS_DESCRIPTION "local stand-ins for the peers of the Kelvra backup agent
kelvra-peers runs the three peers of KelvraBackupProvider on one machine:
the push host (WebSocket), the upload worker, which records the upload
tasks it accepts in the upload-record database, and the desktop worker,
which receives folder statistics reports. It serves demos and tests of the
agent; a desktop client does not need it.")

include(CPack)
