# Debian packages (`make package`, or `cpack -G DEB` in the build folder):
#   liboxjob<major>  the shared library and the client-cache library
#   liboxjob-dev     the headers, the link name, the CMake package, the
#                    pkg-config file
#   oxjob-peers      the Job Manager and OXD servers
# Each carries the licence as its copyright file and names the Debian
# packages it needs at run time.
set(OXJOB_DEB_LIB liboxjob${PROJECT_VERSION_MAJOR})
set(OXJOB_DEB_DEV liboxjob-dev)
set(OXJOB_DEB_PEERS oxjob-peers)

foreach(pair "lib;${OXJOB_DEB_LIB}" "dev;${OXJOB_DEB_DEV}" "peers;${OXJOB_DEB_PEERS}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    RENAME copyright COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME oxjob)
set(CPACK_PACKAGE_VENDOR "oxjob")
set(CPACK_PACKAGE_CONTACT "oxjob maintainers <oxjob@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Job client library for backup and recovery agents")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packages carry stripped files, as Debian's own do; the build folder keeps
# the debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL lib dev peers)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_LICENSE Apache-2.0)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${OXJOB_DEB_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpugixml1v5, libsqlite3-0")
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "The shared library agents load to report jobs to the Job Manager and\nregister with OXD, and the client-cache library of laptop clients.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${OXJOB_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${OXJOB_DEB_LIB} (= ${PROJECT_VERSION}), libboost-dev (>= 1.70)")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Development files: headers, CMake package (find_package(oxjob)) and pkg-config file.")

set(CPACK_DEBIAN_PEERS_PACKAGE_NAME ${OXJOB_DEB_PEERS})
set(CPACK_DEBIAN_PEERS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PEERS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpugixml1v5, libsqlite3-0")
set(CPACK_COMPONENT_PEERS_DESCRIPTION
    "The reference Job Manager and OXD: the servers an agent talks to, for development and tests.")

include(CPack)
