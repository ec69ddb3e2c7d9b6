# Copies SOURCE to DESTINATION with mode 0644, through a temporary name so that a build
# stopped midway never leaves a short file under the final one.
# cmake -DSOURCE=a -DDESTINATION=b -P copy_readable.cmake
file(COPY_FILE "${SOURCE}" "${DESTINATION}.tmp")
file(CHMOD "${DESTINATION}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${DESTINATION}.tmp" "${DESTINATION}")
