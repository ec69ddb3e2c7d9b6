# The Debian package: `cmake --build <build> --target package` (CPack's DEB generator)
# writes <build>/murmel_<version>_<arch>.deb holding what `cmake --install --prefix /usr`
# installs. Its run-time dependencies are read off the program's libraries by
# dpkg-shlibdeps; the emoji font is named here, since nothing links it and the pages
# draw emoji.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murmel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Murmel")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Murmel developers <${MURMEL_SUPPORT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji")
# The carried voice detector's runtime is loaded by path, not linked, and is no library
# of the system's: shlibdeps reads its needs too, so it may stay private to the program.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private, on-device speech-to-text for the desktop")
# The synopsis is the summary above; this is the text beneath it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Hold a key, speak, and the cleaned-up text is typed into the focused
 application. Meeting notes record the microphone and the system audio and
 are transcribed on this computer. Speech never leaves the computer: the
 speech engine runs on the CPU with the speech model the package carries.")
include(CPack)

# The package built, installed into a bare Debian 12 root, run and removed again
# (packaging/package_test.sh): heavy, so it runs only when MURMEL_PACKAGE_TEST=1 and is
# reported as skipped otherwise.
if(MURMEL_BUILD_TESTS)
  add_test(NAME package_install_remove
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/package_test.sh ${CMAKE_BINARY_DIR} ${MURMEL_THIRD_PARTY}/speech/jfk.wav)
  set_tests_properties(package_install_remove PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()
