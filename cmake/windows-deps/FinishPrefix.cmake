# The last step of the superbuild, once every dependency is installed in PREFIX:
#   - pkg-config files name their folders from where they lie (${pcfiledir}), so the
#     prefix works from any place it is copied or linked to;
#   - the licences of the mingw-w64 and GCC runtimes that the module links statically;
#   - SDL2.dll and SDL2_mixer.dll import nothing but Windows' own DLLs (and SDL2.dll);
#   - every file that the module's build and the release look for is there.
#
#   cmake -DPREFIX=DIR -DOBJDUMP=x86_64-w64-mingw32-objdump -P FinishPrefix.cmake
cmake_policy(VERSION 3.25)
foreach(required PREFIX OBJDUMP)
  if(NOT ${required})
    message(FATAL_ERROR "FinishPrefix: ${required} is not set")
  endif()
endforeach()

file(GLOB pcFiles "${PREFIX}/lib/pkgconfig/*.pc")
foreach(pc IN LISTS pcFiles)
  file(READ "${pc}" text)
  string(REPLACE "${PREFIX}" "\${pcfiledir}/../.." text "${text}")
  file(WRITE "${pc}" "${text}")
endforeach()

set(runtime "${PREFIX}/share/licenses/mingw-w64-runtime")
file(MAKE_DIRECTORY "${runtime}")
foreach(pair "mingw-w64-x86-64-dev/copyright>copyright" "gcc-mingw-w64-base/copyright>gcc-copyright")
  string(REPLACE ">" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS "/usr/share/doc/${from}")
    message(FATAL_ERROR "/usr/share/doc/${from} is missing: is the mingw-w64 toolchain installed?")
  endif()
  configure_file("/usr/share/doc/${from}" "${runtime}/${to}" COPYONLY)
endforeach()

foreach(dll SDL2.dll SDL2_mixer.dll)
  if(NOT EXISTS "${PREFIX}/bin/${dll}")
    message(FATAL_ERROR "${dll} was not installed")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p "${PREFIX}/bin/${dll}" OUTPUT_VARIABLE dump
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  string(REPLACE "DLL Name: " "" names "${names}")
  list(REMOVE_DUPLICATES names)
  list(JOIN names " " namesText)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "windows-deps: ${dll} imports ${namesText}")
  foreach(name IN LISTS names)
    if(name MATCHES "^(libgcc|libstdc|libwinpthread|libvorbis|libogg|libFLAC|libmpg123|libopus|libmodplug|libxmp|libfluidsynth)")
      message(FATAL_ERROR "${dll} imports ${name}, which is not shipped beside it")
    endif()
  endforeach()
endforeach()

set(required
  bin/SDL2.dll bin/SDL2_mixer.dll lib/libSDL2.dll.a lib/libSDL2_mixer.dll.a
  lib/cmake/SDL2/SDL2Config.cmake lib/cmake/SDL2_mixer/SDL2_mixerConfig.cmake
  lib/libcapstone.a lib/pkgconfig/capstone.pc include/capstone/capstone.h
  lib/libgtest.a lib/libgtest_main.a lib/libgmock.a lib/cmake/GTest/GTestConfig.cmake
  lib/libebur128.a lib/pkgconfig/libebur128.pc include/ebur128.h
  share/licenses/SDL2/LICENSE.txt share/licenses/SDL2_mixer/LICENSE.txt
  share/licenses/SDL2_mixer/dr_libs-LICENSE share/licenses/SDL2_mixer/stb_vorbis-LICENSE
  share/licenses/capstone/LICENSE.TXT share/licenses/libebur128/COPYING
  share/licenses/mingw-w64-runtime/copyright)
set(missing "")
foreach(file IN LISTS required)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missingText)
  message(FATAL_ERROR "the prefix ${PREFIX} lacks ${missingText}")
endif()
