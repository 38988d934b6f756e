# The codecs of the zip methods, linked statically: deflate from ISA-L,
# bzip2 from libbz2, LZMA from liblzma. Each is built here from its Debian
# source package at the version that cmake/codec-sources.txt pins. The
# packages' files (the .dsc and its tarballs) are kept in codec-sources/, so
# a clone builds offline; configuring checks each against its pinned SHA-256
# and unpacks it with dpkg-source (which checks the tarballs against the .dsc
# and applies Debian's patches) into the build tree, once. Every build (the
# host's, the sanitizer's, the release's, the fuzzer's) makes them this one
# way, optimised and without instrumentation. A library's build directory is
# named by its version, so a new pin builds it anew.
#
# MARENLODE_CODEC_SOURCES names a directory of trees unpacked elsewhere
# (PACKAGE_VERSION/source beside the .dsc), used as they are once the .dsc
# there is the pinned one; the build then unpacks nothing.

set(MARENLODE_CODEC_SOURCES "" CACHE PATH
  "unpacked codec source packages to use instead of unpacking codec-sources/")
# A build tree configured when the packages were fetched into third_party/
# keeps that directory as its value; it now means the default.
if(MARENLODE_CODEC_SOURCES STREQUAL "${CMAKE_SOURCE_DIR}/third_party")
  set_property(CACHE MARENLODE_CODEC_SOURCES PROPERTY VALUE "")
endif()
set(codec_pins ${CMAKE_SOURCE_DIR}/cmake/codec-sources.txt)
set(codec_files ${CMAKE_SOURCE_DIR}/codec-sources)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${codec_pins})
file(STRINGS ${codec_pins} codec_lines REGEX "^[a-z]")
# The codecs' own makefiles run in parallel, outside the build's jobserver.
find_program(make_program NAMES make gmake REQUIRED)
include(ProcessorCount)
ProcessorCount(jobs)
set(codec_make ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS ${make_program} -s -j${jobs})

# Unpacks PACKAGE's pinned files from codec-sources/ into DIR (DIR/source,
# the .dsc beside it), after checking every file against its pin. A
# directory left by an interrupted run is made again.
function(codec_unpack package version dsc dir)
  foreach(line IN LISTS codec_lines)
    if(line MATCHES "^${package} +([^ ]+) +([^ ]+) +([0-9a-f]+)$" AND CMAKE_MATCH_1 STREQUAL version)
      set(file ${codec_files}/${CMAKE_MATCH_2})
      set(pinned ${CMAKE_MATCH_3})
      set(found "")
      if(EXISTS ${file})
        file(SHA256 ${file} found)
      endif()
      if(NOT found STREQUAL pinned)
        message(FATAL_ERROR "${file} is missing or not the file whose SHA-256 "
          "${codec_pins} pins; to bring in a new pin, run scripts/fetch-codecs.sh")
      endif()
    endif()
  endforeach()
  find_program(DPKG_SOURCE dpkg-source)
  if(NOT DPKG_SOURCE)
    message(FATAL_ERROR "unpacking the codecs' source packages needs dpkg-source (dpkg-dev)")
  endif()
  message(STATUS "Unpacking ${package} ${version} from ${codec_files}")
  file(REMOVE_RECURSE ${dir} ${dir}.new)
  file(MAKE_DIRECTORY ${dir}.new)
  # dpkg-source only warns that it cannot check the signature, which the
  # pinned checksum stands in for.
  execute_process(COMMAND ${DPKG_SOURCE} -x ${codec_files}/${dsc} ${dir}.new/source
    RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(failed)
    message(FATAL_ERROR "dpkg-source could not unpack ${codec_files}/${dsc}:\n${log}")
  endif()
  file(COPY ${codec_files}/${dsc} DESTINATION ${dir}.new)
  file(RENAME ${dir}.new ${dir})
endfunction()

# Sets PREFIX_source to the tree of PACKAGE at its pinned version,
# PREFIX_build to a build directory for that version and PREFIX_version.
function(codec_source package prefix)
  foreach(line IN LISTS codec_lines)
    if(line MATCHES "^${package} +([^ ]+) +([^ ]+\\.dsc) +([0-9a-f]+)$")
      set(version ${CMAKE_MATCH_1})
      set(dsc ${CMAKE_MATCH_2})
      set(pinned ${CMAKE_MATCH_3})
    endif()
  endforeach()
  if(NOT version)
    message(FATAL_ERROR "${codec_pins} pins no .dsc of ${package}")
  endif()
  if(MARENLODE_CODEC_SOURCES)
    set(dir ${MARENLODE_CODEC_SOURCES}/${package}_${version})
  else()
    set(dir ${CMAKE_BINARY_DIR}/codec-sources/${package}_${version})
  endif()
  set(found "")
  if(EXISTS ${dir}/${dsc})
    file(SHA256 ${dir}/${dsc} found)
  endif()
  if(NOT MARENLODE_CODEC_SOURCES AND (NOT found STREQUAL pinned OR NOT IS_DIRECTORY ${dir}/source))
    codec_unpack(${package} ${version} ${dsc} ${dir})
    file(SHA256 ${dir}/${dsc} found)
  endif()
  if(NOT found STREQUAL pinned OR NOT IS_DIRECTORY ${dir}/source)
    message(FATAL_ERROR "${dir} holds no ${package} ${version} unpacked from ${dsc} "
      "with the SHA-256 in ${codec_pins}")
  endif()
  set(${prefix}_source ${dir}/source PARENT_SCOPE)
  set(${prefix}_build ${CMAKE_BINARY_DIR}/codecs/${package}_${version} PARENT_SCOPE)
  set(${prefix}_version ${version} PARENT_SCOPE)
endfunction()

# The processor the codecs are built for is the build's (a toolchain file
# such as cmake/aarch64-linux-gnu.cmake names another than the host's). ISA-L
# has SIMD kernels for two: on x86-64 nasm assembles them; on aarch64 the
# C compiler does (NEON, PMULL and the CRC extension, chosen at run time by
# the processor's AT_HWCAP bits). A cross build tells liblzma's configure the
# target's triplet.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|aarch64)$")
  set(codec_cpu ${CMAKE_SYSTEM_PROCESSOR})
else()
  message(FATAL_ERROR "the launcher is built for x86_64 or aarch64, not for "
    "\"${CMAKE_SYSTEM_PROCESSOR}\" (CMAKE_SYSTEM_PROCESSOR; a cross build names it in its toolchain file)")
endif()
set(codec_host "")
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine RESULT_VARIABLE failed
    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT triplet)
    message(FATAL_ERROR "${CMAKE_C_COMPILER} -dumpmachine does not name its target")
  endif()
  set(codec_host --host=${triplet})
endif()

# ISA-L with its own makefile: units=igzip builds the deflate code and the
# CRC code that it needs. Objects go to the build tree; the source tree stays
# as unpacked.
codec_source(libisal isal)
if(codec_cpu STREQUAL "x86_64")
  find_program(NASM nasm REQUIRED)
endif()
set(isal_library ${isal_build}/libisal.a)
add_custom_command(OUTPUT ${isal_library}
  COMMAND ${codec_make} -C ${isal_source} -f Makefile.unx units=igzip host_cpu=${codec_cpu}
          O=${isal_build}/obj lib_name=${isal_library} CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR}
          have_threads=n lib
  DEPENDS ${isal_source}/Makefile.unx
  COMMENT "Building ISA-L ${isal_version} (deflate and CRC-32)"
  VERBATIM)
add_custom_target(isal_build DEPENDS ${isal_library})
add_library(isal STATIC IMPORTED)
set_target_properties(isal PROPERTIES
  IMPORTED_LOCATION ${isal_library}
  INTERFACE_INCLUDE_DIRECTORIES ${isal_source}/include)
add_dependencies(isal isal_build)

# libbz2 is the seven files that its makefile archives, compiled with the
# definitions that Debian's build adds.
codec_source(bzip2 bzip2)
add_library(bz2 STATIC)
foreach(unit blocksort huffman crctable randtable compress decompress bzlib)
  target_sources(bz2 PRIVATE ${bzip2_source}/${unit}.c)
endforeach()
target_include_directories(bz2 INTERFACE ${bzip2_source})
target_compile_definitions(bz2 PRIVATE _REENTRANT _FILE_OFFSET_BITS=64)
target_compile_options(bz2 PRIVATE -O2)
set_target_properties(bz2 PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${bzip2_build})

# liblzma with its own configure and makefile: the library alone, static.
# Each run starts from an empty directory, since configure run again over an
# earlier build leaves the library stale or missing.
codec_source(xz-utils xz)
set(lzma_library ${xz_build}/src/liblzma/.libs/liblzma.a)
add_custom_command(OUTPUT ${lzma_library}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${xz_build}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${xz_build}
  COMMAND ${CMAKE_COMMAND} -E chdir ${xz_build}
          ${xz_source}/configure -q --disable-shared --enable-static --disable-nls
          --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo
          --disable-lzma-links --disable-scripts --disable-doc --enable-silent-rules
          ${codec_host} CC=${CMAKE_C_COMPILER}
  COMMAND ${codec_make} -C ${xz_build}/src/liblzma
  DEPENDS ${xz_source}/configure
  COMMENT "Building liblzma ${xz_version}"
  VERBATIM)
add_custom_target(lzma_build DEPENDS ${lzma_library})
add_library(lzma STATIC IMPORTED)
set_target_properties(lzma PROPERTIES
  IMPORTED_LOCATION ${lzma_library}
  INTERFACE_INCLUDE_DIRECTORIES ${xz_source}/src/liblzma/api)
add_dependencies(lzma lzma_build)
