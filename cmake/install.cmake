# Install layout and the Debian package.
#
#   <prefix>/lib/marenlode/marenlode          the launcher
#   <prefix>/lib/marenlode/app_bundle.zip     the application it unpacks
#   <prefix>/bin/marenlode                    -> ../lib/marenlode/marenlode
#   <prefix>/share/applications/marenlode.desktop
#   <prefix>/share/icons/hicolor/scalable/apps/marenlode.svg
#   <prefix>/share/icons/hicolor/256x256/apps/marenlode.png
#   <prefix>/share/metainfo/org.marenlode.marenlode.metainfo.xml
#   <prefix>/share/man/man1/marenlode.1.gz
#   <prefix>/share/doc/marenlode/copyright            the notices of the launcher
#                                                     and of the libraries in it
#   <prefix>/share/doc/marenlode/changelog.Debian.gz
#   <prefix>/share/lintian/overrides/marenlode
#
# The launcher looks for app_bundle.zip beside its own file after resolving
# symbolic links, so the two stay together in a private directory and only a
# relative link goes on the search path; the tree can be moved as a whole.

include(GNUInstallDirs)

set(MARENLODE_INSTALL_PRIVATEDIR "lib/marenlode" CACHE STRING
  "directory under the install prefix that holds the launcher and app_bundle.zip")
set(MARENLODE_APPSTREAM_ID "org.marenlode.marenlode")

foreach(dir MARENLODE_INSTALL_PRIVATEDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR
    CMAKE_INSTALL_MANDIR CMAKE_INSTALL_DOCDIR)
  if(IS_ABSOLUTE "${${dir}}")
    # The link in bin/ is relative; an absolute directory would break it
    # under DESTDIR and in the package.
    message(FATAL_ERROR "${dir} must be relative to the install prefix, not \"${${dir}}\"")
  endif()
endforeach()

install(TARGETS marenlode RUNTIME DESTINATION ${MARENLODE_INSTALL_PRIVATEDIR})
install(FILES ${CMAKE_BINARY_DIR}/app_bundle.zip DESTINATION ${MARENLODE_INSTALL_PRIVATEDIR})

# The link is made once here, in the build tree, and installed as it is:
# file(INSTALL) copies a symbolic link as a link.
file(RELATIVE_PATH launcher_link_target
  /${CMAKE_INSTALL_BINDIR} /${MARENLODE_INSTALL_PRIVATEDIR}/marenlode)
set(launcher_link ${CMAKE_BINARY_DIR}/install-link/marenlode)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-link)
file(CREATE_LINK ${launcher_link_target} ${launcher_link} SYMBOLIC)
install(FILES ${launcher_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${packaging_dir}/marenlode.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_dir}/${MARENLODE_APPSTREAM_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging_dir}/icons/marenlode.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${packaging_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${packaging_dir}/marenlode.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME marenlode)

# The manual page and the changelog are installed compressed, with neither a
# name nor a time in the gzip header: the same text gives the same bytes.
find_program(GZIP gzip REQUIRED)
set(gzipped_dir ${CMAKE_BINARY_DIR}/gzipped)
foreach(name marenlode.1 changelog.Debian)
  add_custom_command(
    OUTPUT ${gzipped_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gzipped_dir}
    COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$2\"" ${GZIP} ${packaging_dir}/${name} ${gzipped_dir}/${name}.gz
    DEPENDS ${packaging_dir}/${name}
    VERBATIM)
endforeach()
add_custom_target(gzipped ALL DEPENDS ${gzipped_dir}/marenlode.1.gz ${gzipped_dir}/changelog.Debian.gz)
install(FILES ${gzipped_dir}/marenlode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${gzipped_dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The bitmap icon is rendered from the SVG, so the two cannot drift apart.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_png ${CMAKE_BINARY_DIR}/icons/256x256/marenlode.png)
  add_custom_command(
    OUTPUT ${icon_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/256x256
    COMMAND ${RSVG_CONVERT} --width=256 --height=256 --format=png
            --output=${icon_png} ${packaging_dir}/icons/marenlode.svg
    DEPENDS ${packaging_dir}/icons/marenlode.svg
    COMMENT "Rendering the 256x256 icon")
  add_custom_target(icons ALL DEPENDS ${icon_png})
  install(FILES ${icon_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
else()
  message(WARNING "rsvg-convert (Debian: librsvg2-bin) not found: "
    "the 256x256 icon is left out, only the scalable one is installed")
endif()

# --- Debian package (cpack -G DEB) ------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marenlode)
set(CPACK_PACKAGE_VENDOR "Marenlode developers")
set(CPACK_PACKAGE_CONTACT "Marenlode developers <dev@marenlode.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "transcription of speech in audio and video recordings")
set(CPACK_PACKAGE_DESCRIPTION [[
Marenlode turns the speech in audio and video recordings into text, with
speech recognition that runs on the computer itself.

This package holds the native launcher and the application's bundle. On the
first start the launcher unpacks the application into the user's data
directory (~/.local/share/Marenlode) and, unless a Python interpreter with the
application's packages is at hand, creates a private virtual environment there
and installs them into it; later starts hand over at once.]])
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# What the launcher links (libc only: libstdc++, libgcc and the codecs are
# linked statically) comes from dpkg-shlibdeps (Debian: dpkg-dev), with the
# libc version its symbols need. Python with venv is what the launcher
# provisions the application's environment from; zenity shows the progress
# dialog meanwhile. The system libraries that the application's GUI toolkit
# loads come from packaging/gui-libraries.txt, which says why each is there
# (cmake/gui_libraries.cmake reads it into gui_depends and gui_recommends).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-venv${gui_depends}")
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
  # cpack would then leave libc out without a word.
  message(WARNING "dpkg-shlibdeps (Debian: dpkg-dev) not found: "
    "the Debian package depends on libc6 without a version")
  string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, ")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity${gui_recommends}")

include(CPack)
