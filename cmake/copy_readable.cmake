# Copies SRC to DST readable by every user (0644), whatever mode the source has: the
# files carried beside the program are the program's, not one user's private data.
# cmake -DSRC=a -DDST=b -P copy_readable.cmake
file(COPY_FILE "${SRC}" "${DST}.part" ONLY_IF_DIFFERENT)
file(CHMOD "${DST}.part" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${DST}.part" "${DST}")
