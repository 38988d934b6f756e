# The codecs of the zip methods, all linked statically: deflate from ISA-L,
# bzip2 from libbz2, LZMA from liblzma (5.4 or later, for the LZMA1EXT
# decoder). Debian ships ISA-L only as a shared library, so its source package
# is fetched (scripts/fetch-isal.sh, which scripts/install-deps.sh runs) and
# its deflate and CRC code built here, with its own makefile; nasm assembles
# the SIMD kernels that make it fast.

find_path(BZIP2_INCLUDE_DIR bzlib.h REQUIRED)
find_path(LZMA_INCLUDE_DIR lzma.h REQUIRED)
find_library(BZIP2_STATIC_LIBRARY libbz2.a REQUIRED)
find_library(LZMA_STATIC_LIBRARY liblzma.a REQUIRED)

set(MARENLODE_ISAL_SOURCE ${CMAKE_SOURCE_DIR}/third_party/isa-l CACHE PATH
  "ISA-L's source tree, as scripts/fetch-isal.sh unpacks it")
if(NOT EXISTS ${MARENLODE_ISAL_SOURCE}/include/igzip_lib.h)
  message(FATAL_ERROR "no ISA-L source in ${MARENLODE_ISAL_SOURCE}: "
    "run scripts/fetch-isal.sh third_party (or set MARENLODE_ISAL_SOURCE)")
endif()
find_program(NASM nasm REQUIRED)
find_program(ISAL_MAKE NAMES make gmake REQUIRED)

set(isal_build ${CMAKE_BINARY_DIR}/isa-l)
set(isal_library ${isal_build}/libisal.a)
# units=igzip builds the deflate code and the CRC code that it needs; objects
# go to the build tree, the source tree stays as fetched.
add_custom_command(OUTPUT ${isal_library}
  COMMAND ${ISAL_MAKE} -s -C ${MARENLODE_ISAL_SOURCE} -f Makefile.unx units=igzip
          O=${isal_build}/obj lib_name=${isal_library} CC=${CMAKE_C_COMPILER} have_threads=n lib
  DEPENDS ${MARENLODE_ISAL_SOURCE}/Makefile.unx
  COMMENT "Building ISA-L (deflate and CRC-32)"
  VERBATIM)
add_custom_target(isal_build DEPENDS ${isal_library})
add_library(isal STATIC IMPORTED)
set_target_properties(isal PROPERTIES
  IMPORTED_LOCATION ${isal_library}
  INTERFACE_INCLUDE_DIRECTORIES ${MARENLODE_ISAL_SOURCE}/include)
add_dependencies(isal isal_build)
