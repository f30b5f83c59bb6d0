# Installation layout and the Debian package (CPack). Release packages are built with the test door
# closed: cmake --preset release && cmake --build --preset release && (cd build-release && cpack -G DEB)
include(GNUInstallDirs)

set(ZBC_FRPC_PATH "" CACHE FILEPATH "An frpc executable to ship beside the program (not shipped when empty)")

install(TARGETS zelk-bridge-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zelk-bridge-connect-window)
  install(TARGETS zelk-bridge-connect-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(ZBC_FRPC_PATH)
  install(PROGRAMS ${ZBC_FRPC_PATH} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME frpc)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/com.zelk.bridge-connect.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/zelk-bridge-connect.service
        DESTINATION lib/systemd/user)
foreach(size 32 128)
  if(EXISTS ${CMAKE_SOURCE_DIR}/assets/icons/icon-${size}.png)
    install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME com.zelk.bridge-connect.png)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME "zelk-bridge-connect")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelk")
set(CPACK_PACKAGE_CONTACT "Zelk Bridge support <support@zelk.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelk Bridge Connect — reach a Head Office's database through Zelk Bridge")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
