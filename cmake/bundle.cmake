# The example application, packed into app_bundle.zip beside the launcher.
# tools/make_bundle.py writes the archive with Python's zipfile (deflate,
# member names relative to example/ without "./") and turns example/deps/,
# the stand-ins for the application's packages, into the wheel that
# example/requirements.txt installs offline.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
file(GLOB_RECURSE example_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/example/*)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/app_bundle.zip
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_bundle.py
          ${CMAKE_SOURCE_DIR}/example ${CMAKE_BINARY_DIR}/app_bundle.zip
          --wheel deps marenlode-example-deps 1.0.0
  DEPENDS ${example_files} ${CMAKE_SOURCE_DIR}/tools/make_bundle.py
  COMMENT "Packing the example application into app_bundle.zip")
add_custom_target(app_bundle ALL DEPENDS ${CMAKE_BINARY_DIR}/app_bundle.zip)
