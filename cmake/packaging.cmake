# Installation layout and the Debian package (CPack). Release packages are built with the test door
# closed: cmake --preset release && cmake --build --preset release && (cd build-release && cpack -G DEB)
include(GNUInstallDirs)

set(ZBC_FRPC_PATH "" CACHE FILEPATH "An frpc executable to ship beside the program (not shipped when empty)")
if(ZBC_FRPC_PATH)
  # Only a build that carries frpc tells a user who lost it to reinstall; the others say where to get it.
  set_property(SOURCE src/core/tunnels/supervisor.cpp APPEND PROPERTY COMPILE_DEFINITIONS ZBC_SHIPS_FRPC=1)
endif()

# The application's Description text (identity.hpp), shown by package managers and the Finder.
set(ZBC_DESCRIPTION "Zelk Bridge Connect — reach a Head Office's database through Zelk Bridge")

if(APPLE)
  # The .app: the tray program is the bundle's executable in Contents/MacOS, and the window executable
  # and frpc sit beside it, where the program looks for them. LSUIElement keeps it out of the Dock.
  set(ZBC_ICNS ${CMAKE_SOURCE_DIR}/assets/icons/icon.icns)
  set_source_files_properties(${ZBC_ICNS} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  target_sources(zelk-bridge-connect PRIVATE ${ZBC_ICNS})
  set_target_properties(zelk-bridge-connect PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME "Zelk Bridge Connect"
    MACOSX_BUNDLE_GUI_IDENTIFIER "com.zelk.bridge-connect"
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_ICON_FILE icon.icns
    MACOSX_BUNDLE_INFO_STRING "${ZBC_DESCRIPTION}")
  set(zbc_macos $<TARGET_BUNDLE_CONTENT_DIR:zelk-bridge-connect>/MacOS)
  if(TARGET zelk-bridge-connect-window)
    add_custom_command(TARGET zelk-bridge-connect POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zelk-bridge-connect-window> ${zbc_macos}/
      COMMENT "Putting the window executable into the .app")
  endif()
  if(ZBC_FRPC_PATH)
    add_custom_command(TARGET zelk-bridge-connect POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy ${ZBC_FRPC_PATH} ${zbc_macos}/frpc
      COMMENT "Putting frpc into the .app")
  endif()
  install(TARGETS zelk-bridge-connect BUNDLE DESTINATION .)
  # An installed .app updates itself, so it carries the bundle marker; the build tree's .app has none
  # and never replaces itself.
  if(CMAKE_OSX_ARCHITECTURES MATCHES "arm64" OR (NOT CMAKE_OSX_ARCHITECTURES AND CMAKE_SYSTEM_PROCESSOR MATCHES "arm64|aarch64"))
    set(zbc_platform macos-arm64)
  else()
    set(zbc_platform macos-x86_64)
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/macos/bundle.json
    CONTENT "{\"application\":\"zelk-bridge-connect\",\"version\":\"${PROJECT_VERSION}\",\"platform\":\"${zbc_platform}\"}\n")
  install(FILES ${CMAKE_BINARY_DIR}/macos/bundle.json DESTINATION zelk-bridge-connect.app/Contents/Resources)
else()
  install(TARGETS zelk-bridge-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET zelk-bridge-connect-window)
    install(TARGETS zelk-bridge-connect-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET zbc_shell)
    # The desktop module, where the program looks for it: lib/zelk-bridge-connect/ beside bin/.
    install(TARGETS zbc_shell LIBRARY DESTINATION ${ZBC_MODULE_DIR}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  if(ZBC_FRPC_PATH)
    install(PROGRAMS ${ZBC_FRPC_PATH} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME frpc)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/com.zelk.bridge-connect.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/zelk-bridge-connect.service
          DESTINATION lib/systemd/user)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/com.zelk.bridge-connect.metainfo.xml.in
                 ${CMAKE_BINARY_DIR}/packaging/com.zelk.bridge-connect.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/com.zelk.bridge-connect.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The icon at every hicolor size a menu or a software centre asks for (scripts/make-icons.py draws them).
  foreach(size 16 24 32 48 64 128 256)
    set(png ${CMAKE_SOURCE_DIR}/assets/icons/icon-${size}.png)
    if(size EQUAL 256)
      set(png ${CMAKE_SOURCE_DIR}/assets/icons/icon-128@2x.png)
    endif()
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME com.zelk.bridge-connect.png)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.zelk.bridge-connect.svg)

  # What Debian's policy asks of every package: the copyright, a changelog and a manual page per program,
  # compressed as dpkg expects (gzip -9n: no name or time inside, so builds are reproducible).
  set(zbc_doc ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/copyright DESTINATION ${zbc_doc})
  set(zbc_gz)
  foreach(page zelk-bridge-connect.1 zelk-bridge-connect-window.1 changelog)
    set(in ${CMAKE_SOURCE_DIR}/packaging/linux/${page})
    if(page STREQUAL changelog)
      set(in ${in}.in)
    endif()
    configure_file(${in} ${CMAKE_BINARY_DIR}/packaging/${page} @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.gz
      COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/${page}
      DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page} VERBATIM)
    list(APPEND zbc_gz ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  endforeach()
  add_custom_target(zbc_package_docs ALL DEPENDS ${zbc_gz})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zelk-bridge-connect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(TARGET zelk-bridge-connect-window)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/zelk-bridge-connect-window.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${zbc_doc})
endif()

set(CPACK_PACKAGE_NAME "zelk-bridge-connect")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelk")
set(CPACK_PACKAGE_CONTACT "Zelk Bridge support <support@zelk.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZBC_DESCRIPTION}")
# Lines shorter than 80 columns, as the Debian tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A per-user tray program that links this PC to the Zelk Bridge service and"
  "its relay, so that a database on one PC can be reached from another without"
  "opening ports. A server PC shares its database with a server code; a client"
  "PC redeems a client code and reaches the database on 127.0.0.1. Every tunnel"
  "state is explained in plain sentences, and databases are checked by their"
  "handshakes. The tunnel program frpc is not part of this package.")
# Debug information stays in the build tree; the package carries stripped programs.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only what the files link; these the program opens at run time: libcurl and
# libarchive when a call needs them (base/library.hpp; libcurl from 7.85 for CURLOPT_PROTOCOLS_STR,
# libarchive as dpkg-shlibdeps had it), the login manager's bus library for the sleep signal. The
# desktop module's Qt libraries it sees in the module itself.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libarchive13 (>= 3.2.1), libsystemd0")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT APPLE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
endif()
include(CPack)
