# `cmake --install` (prefix /usr/local unless told otherwise, e.g. --prefix ~/.local):
# the program and everything it finds beside itself go to <prefix>/lib/murmel, the
# command to <prefix>/bin/murmel (a link to it), and the launcher's desktop entry and
# icon under <prefix>/share, named by the application id the desktop knows it by.
include(GNUInstallDirs)
set(MURMEL_APP_ID "com.orvant.tamrel-zuzez")
set(murmel_program_dir "${CMAKE_INSTALL_LIBDIR}/murmel")
# Installed as 0644/0755 whatever the build folder's modes: any user may run the program.
set(murmel_data_modes OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(murmel_program_modes OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS murmel RUNTIME DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_program_modes})
if(TARGET murmel-polish)
  install(TARGETS murmel-polish RUNTIME DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_program_modes})
endif()
# The carried speech model and whatever else a module copies beside the program.
get_property(murmel_carried GLOBAL PROPERTY MURMEL_CARRIED_FILES)
if(murmel_carried)
  install(FILES ${murmel_carried} DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_data_modes})
endif()
# The voice detector's runtime is looked for beside the program first.
set(murmel_onnxruntime "${MURMEL_THIRD_PARTY}/onnxruntime/libonnxruntime.so.1")
if(EXISTS "${murmel_onnxruntime}")
  install(FILES "${murmel_onnxruntime}" DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_program_modes})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/ui/web/public/murmel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${MURMEL_APP_ID}.svg PERMISSIONS ${murmel_data_modes})

# The link and the desktop entry name the prefix the install runs with, which
# `--prefix` may change after configuring: both are written at install time.
install(CODE "
  set(app_id \"${MURMEL_APP_ID}\")
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(programdir \"${murmel_program_dir}\")
  set(appsdir \"${CMAKE_INSTALL_DATADIR}/applications\")
  set(template \"${CMAKE_SOURCE_DIR}/packaging/murmel.desktop.in\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_entry.cmake\")
")
