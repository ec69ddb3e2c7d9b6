# `cmake --install` (prefix /usr/local unless told otherwise, e.g. --prefix ~/.local):
# the program and everything it finds beside itself go to <prefix>/lib/murmel, the
# command to <prefix>/bin/murmel (a link to it), and the launcher's desktop entry and
# icon under <prefix>/share, named by the application id the desktop knows it by.
include(GNUInstallDirs)
set(MURMEL_APP_ID "com.orvant.tamrel-zuzez")
set(murmel_program_dir "${CMAKE_INSTALL_LIBDIR}/murmel")
# Installed as 0644/0755 whatever the build folder's modes and the installer's umask: any
# user may run the program. The folders an install creates are 0755 too (root's umask 077
# would make them 0700).
set(murmel_data_modes OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(murmel_program_modes OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${murmel_program_modes})
# CMake makes a missing folder with the installer's umask (0700 under root's 077): the
# folders the rules below write into are made readable first.
install(CODE "
  set(murmel_install_dirs \"${CMAKE_INSTALL_BINDIR};${murmel_program_dir};${CMAKE_INSTALL_DOCDIR};${CMAKE_INSTALL_MANDIR}/man1;${CMAKE_INSTALL_DATADIR}/applications;${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    list(APPEND murmel_install_dirs \"${CMAKE_INSTALL_DATADIR}/lintian/overrides\")
  endif()
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_dirs.cmake\")
")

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
    # A library is only read and mapped, never run itself: 0644 like every other.
    install(FILES "${carried}" DESTINATION ${murmel_program_dir} PERMISSIONS ${murmel_data_modes})
  endif()
endforeach()

# gzip -9n of a packaging file into the build folder, made with the program.
function(murmel_gzipped name out)
  set(gz "${CMAKE_BINARY_DIR}/packaging/${name}.gz")
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${name} > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${name} VERBATIM)
  add_custom_target(murmel_gzip_${name} ALL DEPENDS ${gz})
  set(${out} ${gz} PARENT_SCOPE)
endfunction()
# What a Debian system expects of every package: its copyright, changelog and manual.
murmel_gzipped(changelog murmel_changelog)
murmel_gzipped(murmel.1 murmel_manual)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${murmel_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${murmel_data_modes})
install(FILES ${murmel_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${murmel_data_modes})

# Installed into the system (the package's /usr), the notes for Debian's package checker.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
         PERMISSIONS ${murmel_data_modes} RENAME murmel FILES \"${CMAKE_SOURCE_DIR}/packaging/lintian-overrides\")
  endif()
")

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

# `cmake --build <build> --target uninstall` removes every file the last `cmake --install`
# from this build folder wrote (its install_manifest.txt), the command link and the
# desktop entry included, and the program's own folder.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  VERBATIM)

include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
