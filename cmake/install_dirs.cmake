# Run by `cmake --install` (cmake/install.cmake) before anything is installed: makes the
# folders the install writes into, each missing one (and each missing parent) 0755
# whatever the installer's umask, so that every user can reach the program. Folders
# that were there already keep their modes. DESTDIR, when set, is only where they land.
function(murmel_make_readable_dir dir)
  if(IS_DIRECTORY "${dir}")
    return()
  endif()
  get_filename_component(parent "${dir}" DIRECTORY)
  if(NOT parent STREQUAL dir)
    murmel_make_readable_dir("${parent}")
  endif()
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

foreach(dir IN LISTS murmel_install_dirs)
  if(IS_ABSOLUTE "${dir}")
    murmel_make_readable_dir("$ENV{DESTDIR}${dir}")
  else()
    murmel_make_readable_dir("$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
endforeach()
