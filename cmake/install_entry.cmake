# Run by `cmake --install` (cmake/install.cmake): the command link and the desktop entry
# for the prefix being installed to. DESTDIR, when set, is only where the files land.
foreach(dir bindir programdir appsdir)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_full "${${dir}}")
  else()
    set(${dir}_full "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(stage "$ENV{DESTDIR}")

murmel_make_readable_dir("${stage}${bindir_full}")
file(RELATIVE_PATH target "${bindir_full}" "${programdir_full}/murmel")
file(REMOVE "${stage}${bindir_full}/murmel")
file(CREATE_LINK "${target}" "${stage}${bindir_full}/murmel" SYMBOLIC)
message(STATUS "Installing: ${stage}${bindir_full}/murmel -> ${target}")
# Listed in install_manifest.txt beside the files install() wrote, so that the uninstall
# step (and anyone who removes what the manifest lists) removes these too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${stage}${bindir_full}/murmel")

# The entry's Exec is the program's full path, so the launcher finds it whether or not
# the prefix's bin folder is on the search path. A path with characters the entry would
# have to escape is quoted; those it cannot carry stop the install.
set(exec "${bindir_full}/murmel")
if(exec MATCHES "[\"`$\\\\]" OR exec MATCHES "[\r\n\t]")
  message(FATAL_ERROR "the install prefix ${CMAKE_INSTALL_PREFIX} has characters a desktop entry cannot carry")
endif()
if(exec MATCHES "[^A-Za-z0-9/._+-]")
  set(exec "\"${exec}\"")
endif()
set(MURMEL_EXEC "${exec}")
set(MURMEL_APP_ID "${app_id}")
set(entry "${stage}${appsdir_full}/${app_id}.desktop")
murmel_make_readable_dir("${stage}${appsdir_full}")
configure_file("${template}" "${entry}" @ONLY)
file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
