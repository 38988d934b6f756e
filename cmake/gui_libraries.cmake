# packaging/gui-libraries.txt, read once: the Debian package's fields
# (gui_depends, gui_recommends, for cmake/install.cmake) and the table of
# sonames and their packages that the launcher's hint for a missing library
# looks in (gui_libraries.inc, included by src/hints.cc).
set(gui_libraries ${CMAKE_SOURCE_DIR}/packaging/gui-libraries.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${gui_libraries})
file(STRINGS ${gui_libraries} gui_lines REGEX "^[a-z]")
set(gui_depends "")
set(gui_recommends "")
set(gui_table "")
foreach(line IN LISTS gui_lines)
  if(NOT line MATCHES "^([a-z0-9.+-]+) +([A-Za-z0-9._+-]+\\.so\\.[0-9.]+) +(depends|recommends)$")
    message(FATAL_ERROR "${gui_libraries}: cannot read the line \"${line}\"")
  endif()
  string(APPEND gui_${CMAKE_MATCH_3} ", ${CMAKE_MATCH_1}")
  string(APPEND gui_table "{\"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_1}\"},\n")
endforeach()
set(gui_libraries_dir ${CMAKE_BINARY_DIR}/generated)
# Written only when its text changes, so that an unchanged list rebuilds
# nothing.
file(CONFIGURE OUTPUT ${gui_libraries_dir}/gui_libraries.inc
  CONTENT "// Generated from packaging/gui-libraries.txt: soname, Debian package.\n${gui_table}"
  @ONLY)
