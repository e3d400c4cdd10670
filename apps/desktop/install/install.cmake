# Install rules of the program (included from apps/desktop/CMakeLists.txt).
include(GNUInstallDirs)
# Folders get their mode from the umask unless told; the checked loader refuses
# a group-writable folder, so every folder the install makes is 0755 whatever
# the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(bv_install_program_dir lib/brisvander)
install(TARGETS brisvander brisvander-extract RUNTIME DESTINATION ${bv_install_program_dir})
set(bv_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${BV_RESOURCE_DIR}/onnxruntime/libonnxruntime.so
        DESTINATION ${bv_install_program_dir}/resources/onnxruntime PERMISSIONS ${bv_library_permissions})
install(FILES ${BV_RESOURCE_DIR}/sherpa-onnx/libsherpa-onnx-c-api.so ${BV_RESOURCE_DIR}/sherpa-onnx/libonnxruntime.so
        DESTINATION ${bv_install_program_dir}/resources/sherpa-onnx PERMISSIONS ${bv_library_permissions})
# A relative link, so the tree can be moved (DESTDIR, a staged package); made
# in the build folder and installed as a link, so it is in the manifest.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
file(CREATE_LINK ../${bv_install_program_dir}/brisvander ${CMAKE_CURRENT_BINARY_DIR}/bin/brisvander SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bin/brisvander DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop entry names the program as the menu runs it (see
# desktop_entry.cmake); the prefix is known only when installing.
set(bv_install_dir ${CMAKE_CURRENT_SOURCE_DIR}/install)
install(CODE "set(BV_ENTRY_TEMPLATE \"${bv_install_dir}/app.brisvander.desktop.in\")
set(BV_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(BV_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(BV_ENTRY_BUILT \"${CMAKE_CURRENT_BINARY_DIR}/install-entry/app.brisvander.desktop\")")
install(SCRIPT ${bv_install_dir}/desktop_entry.cmake)
# The day of the release PROJECT_VERSION names: set with the version.
set(BV_RELEASE_DATE 2026-12-25)
configure_file(${bv_install_dir}/app.brisvander.desktop.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/app.brisvander.desktop.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/app.brisvander.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon at the sizes panels and menus ask for, drawn from its SVG at build
# time, beside the SVG itself and the one-colour symbolic form.
find_program(BV_RSVG_CONVERT rsvg-convert REQUIRED)
set(bv_icon_svg ${bv_install_dir}/icons/brisvander.svg)
set(bv_icon_pngs)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}/brisvander.png)
  add_custom_command(OUTPUT ${png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}
                     COMMAND ${BV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${bv_icon_svg}
                     DEPENDS ${bv_icon_svg} COMMENT "Drawing the ${size} px icon")
  list(APPEND bv_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(bv_desktop_icons ALL DEPENDS ${bv_icon_pngs})
install(FILES ${bv_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${bv_install_dir}/icons/brisvander-symbolic.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

if(BV_BUILD_TESTS)
  add_test(NAME desktop-install COMMAND ${BV_TEST_ENTRY} desktop-install ${bv_install_dir}/tests/installed_files_test.sh ${CMAKE_BINARY_DIR})
  bv_test_limits(desktop-install desktop 300)
endif()
