# Installation and the Debian package of the programs.
#
#   cmake --install <build> [--prefix DIR]   programs in bin/, helpers in lib/brisel/, the server's
#                                             systemd units in lib/systemd/system/, desktop entries
#                                             and icons in share/, the docs in share/doc/brisel/
#   cpack --config <build>/CPackConfig.cmake  brisel_<version>_<arch>.deb for the prefix the tree
#                                             was configured with
#
# `./run package` configures a Release tree without sanitizers (build-package/) with the prefix
# /usr, builds it and makes the .deb there. Every rule asks whether its program is part of the
# tree, so the rules work whatever the tree holds.
include(GNUInstallDirs)

set(BRISEL_PACKAGING_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(BRISEL_HELPER_INSTALL_DIR lib/brisel)
set(BRISEL_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/doc/brisel)
set(BRISEL_UNIT_INSTALL_DIR lib/systemd/system)

# brisel_install_configured(<template.in> <destination> [PROGRAM])
# Installs the template with its @BRISEL_BINDIR@, @BRISEL_HELPERDIR@ and @BRISEL_DOCDIR@
# replaced by the directories of the prefix the install goes to: the one of
# `cmake --install --prefix`, or the package's (CPack installs with DESTDIR and its prefix).
# So the paths in units, desktop entries and scripts are right wherever the files land.
function(brisel_install_configured template destination)
  cmake_parse_arguments(A "PROGRAM" "" "" ${ARGN})
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(generated ${PROJECT_BINARY_DIR}/install-configured/${name})
  set(permissions "")
  if(A_PROGRAM)
    set(permissions "FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
  endif()
  install(CODE "
    set(BRISEL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(BRISEL_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/${BRISEL_HELPER_INSTALL_DIR}\")
    set(BRISEL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${BRISEL_DOC_INSTALL_DIR}\")
    configure_file(\"${template}\" \"${generated}\" @ONLY)
    file(INSTALL \"${generated}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" ${permissions})
  ")
endfunction()

# --- Programs ------------------------------------------------------------------------------
set(BRISEL_INSTALLED_PROGRAMS "")
foreach(program Brisel_Server Brisel_Client brisel-device)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND BRISEL_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()

# --- The headless server as a systemd service --------------------------------------------
# brisel-server.service runs `Brisel_Server --headless --start` in its state directory, with the
# FIFO of brisel-server.socket as its stdin (the console), restarting on failure.
if(TARGET Brisel_Server)
  brisel_install_configured(${BRISEL_PACKAGING_SOURCE_DIR}/brisel-server.service.in
                            ${BRISEL_UNIT_INSTALL_DIR})
  brisel_install_configured(${BRISEL_PACKAGING_SOURCE_DIR}/brisel-server.socket.in
                            ${BRISEL_UNIT_INSTALL_DIR})
  brisel_install_configured(${BRISEL_PACKAGING_SOURCE_DIR}/brisel-server-port.in
                            ${BRISEL_HELPER_INSTALL_DIR} PROGRAM)
endif()

# --- Desktop entries and icons of the windows -----------------------------------------------
# Only for a program built with its window: without one it would open a console nobody sees.
set(BRISEL_WINDOWS "")
if(TARGET brisel_server_qt AND TARGET Brisel_Server)
  list(APPEND BRISEL_WINDOWS server)
endif()
if(TARGET brisel_client_qt AND TARGET Brisel_Client)
  list(APPEND BRISEL_WINDOWS client)
endif()
foreach(window ${BRISEL_WINDOWS})
  brisel_install_configured(${BRISEL_PACKAGING_SOURCE_DIR}/brisel-${window}.desktop.in
                            ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/res/icons/brisel-${window}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endforeach()
if(BRISEL_WINDOWS)
  brisel_install_configured(${BRISEL_PACKAGING_SOURCE_DIR}/brisel-desktop-start.in
                            ${BRISEL_HELPER_INSTALL_DIR} PROGRAM)
endif()

# --- Documentation ---------------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${BRISEL_DOC_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${BRISEL_DOC_INSTALL_DIR}
        FILES_MATCHING PATTERN "*.md")
if(TARGET brisel-device)
  install(FILES ${PROJECT_SOURCE_DIR}/device/README.md DESTINATION ${BRISEL_DOC_INSTALL_DIR}
          RENAME device.md)
endif()

# --- The Debian package (CPack) --------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brisel team")
set(CPACK_PACKAGE_CONTACT "Brisel team <brisel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control plane that links FPGA audio devices across sites")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "control plane that links FPGA audio devices across sites
Brisel links FPGA audio devices at sites across the internet. The site
client Brisel_Client discovers the devices on its LAN, logs the site in to
the rendezvous server, opens direct UDP links to other sites through their
NAT routers and programs the devices' stream registers. The rendezvous server
Brisel_Server (a window, or headless as the systemd service brisel-server)
lists the sites, forwards their connect requests and relays audio through
its relay device. brisel-device is an emulated device for tests and demos.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the programs' shared libraries (libqt6widgets6, libstdc++6, ...), found by
# dpkg-shlibdeps; the windows need Qt's platform plugins too, which no library names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(BRISEL_WINDOWS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${BRISEL_PACKAGING_SOURCE_DIR}/postinst ${BRISEL_PACKAGING_SOURCE_DIR}/prerm
    ${BRISEL_PACKAGING_SOURCE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# What the package of this tree must hold, for the package tests (tests/package/).
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package-expectations.json CONTENT "{
  \"version\": \"${PROJECT_VERSION}\",
  \"programs\": \"${BRISEL_INSTALLED_PROGRAMS}\",
  \"windows\": \"${BRISEL_WINDOWS}\",
  \"cpackConfig\": \"${PROJECT_BINARY_DIR}/CPackConfig.cmake\"
}
")

# --- Tests of the package (label package) ----------------------------------------------------
if(BRISEL_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${PROJECT_BINARY_DIR}/tests/package)
endif()
