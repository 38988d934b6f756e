# The application packed into app_bundle.zip beside the launcher: example/
# unless MARENLODE_APP_DIR names another directory (scripts/release.sh
# releases any). tools/make_bundle.py writes the archive with Python's zipfile
# (deflate, member names relative to the directory without "./"); for the
# example it also turns example/deps/, the stand-ins for the application's
# packages, into the wheel that example/requirements.txt installs offline.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
set(MARENLODE_APP_DIR ${CMAKE_SOURCE_DIR}/example CACHE PATH
  "application directory packed into app_bundle.zip")
get_filename_component(app_dir ${MARENLODE_APP_DIR} REALPATH)
get_filename_component(example_dir ${CMAKE_SOURCE_DIR}/example REALPATH)
set(bundle_options)
if(app_dir STREQUAL example_dir)
  set(bundle_options --wheel deps marenlode-example-deps 1.0.0)
endif()
file(GLOB_RECURSE app_files CONFIGURE_DEPENDS ${app_dir}/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/app_bundle.zip
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_bundle.py
          ${app_dir} ${CMAKE_BINARY_DIR}/app_bundle.zip ${bundle_options}
  DEPENDS ${app_files} ${CMAKE_SOURCE_DIR}/tools/make_bundle.py
  COMMENT "Packing ${app_dir} into app_bundle.zip")
add_custom_target(app_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/app_bundle.zip)
