# Copies a dependency's licence texts into PREFIX/share/licenses/NAME, with Debian's
# copyright file when the source has one: what a release that ships or links it must carry.
#
#   cmake -DNAME=SDL2_mixer -DSOURCE=DIR -DPREFIX=DIR "-DFILES=LICENSE.txt|a/LICENSE>a-LICENSE"
#         "-DFROM_HEADER=src/x/stb_vorbis.h>stb_vorbis-LICENSE" -P InstallLicences.cmake
#
# FILES and FROM_HEADER are separated by "|" (a ";" would split the step's command), each
# "path" or "path>new name". FROM_HEADER takes the text from the line that starts stb's
# licence block to the end of the header, where stb keeps it.
cmake_policy(VERSION 3.25)
foreach(required NAME SOURCE PREFIX FILES)
  if(NOT ${required})
    message(FATAL_ERROR "InstallLicences: ${required} is not set")
  endif()
endforeach()
set(dest "${PREFIX}/share/licenses/${NAME}")
file(MAKE_DIRECTORY "${dest}")

function(split_entry entry pathOut nameOut)
  if(entry MATCHES "^([^>]+)>(.+)$")
    set(${pathOut} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${nameOut} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    get_filename_component(name "${entry}" NAME)
    set(${pathOut} "${entry}" PARENT_SCOPE)
    set(${nameOut} "${name}" PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "|" ";" files "${FILES}")
foreach(entry IN LISTS files)
  split_entry("${entry}" path name)
  if(NOT EXISTS "${SOURCE}/${path}")
    message(FATAL_ERROR "${NAME}: licence file ${path} is missing from its source")
  endif()
  configure_file("${SOURCE}/${path}" "${dest}/${name}" COPYONLY)
endforeach()

string(REPLACE "|" ";" headers "${FROM_HEADER}")
foreach(entry IN LISTS headers)
  split_entry("${entry}" path name)
  file(READ "${SOURCE}/${path}" text)
  string(FIND "${text}" "This software is available under 2 licenses" at)
  if(at LESS 0)
    message(FATAL_ERROR "${NAME}: ${path} no longer holds its licence where expected")
  endif()
  # From the start of that line.
  string(SUBSTRING "${text}" 0 ${at} before)
  string(FIND "${before}" "\n" lineStart REVERSE)
  math(EXPR lineStart "${lineStart} + 1")
  string(SUBSTRING "${text}" ${lineStart} -1 licence)
  file(WRITE "${dest}/${name}" "${licence}")
endforeach()

if(EXISTS "${SOURCE}/debian/copyright")
  configure_file("${SOURCE}/debian/copyright" "${dest}/copyright" COPYONLY)
endif()
