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

install(TARGETS murmel murmel-key RUNTIME DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_program_modes})
if(TARGET murmel-polish)
  install(TARGETS murmel-polish RUNTIME DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_program_modes})
endif()
# What the build carries beside the program (murmel_beside_program): the speech models
# of the catalog, the voice detector and the runtime it runs on.
foreach(carried ${MURMEL_BUNDLED_MODELS} "${MURMEL_THIRD_PARTY}/onnxruntime/silero_vad_v4.onnx"
                "${MURMEL_THIRD_PARTY}/onnxruntime/libonnxruntime.so.1")
  if(EXISTS "${carried}")
    get_filename_component(name "${carried}" NAME)
    set(modes ${murmel_data_modes})
    if(name MATCHES "\\.so(\\.|$)")
      set(modes ${murmel_program_modes})
    endif()
    install(FILES "${carried}" DESTINATION ${murmel_program_dir} PERMISSIONS ${modes})
  endif()
endforeach()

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
