# Checks a Windows image (DLL or EXE) after it is linked: it exports exactly the names given
# and imports nothing but Windows' own DLLs and the DLLs given. A runtime DLL that would
# have to ship beside it (libgcc, libstdc++, libwinpthread, ...) fails the build.
#
# In a project:
#   include(KestruneWindowsImage)
#   kestrune_check_windows_image(Kestrune EXPORTS Init OnFrame IMPORTS SDL2.dll SDL2_mixer.dll)
#   kestrune_check_windows_image(kestrune-sim IMPORTS SDL2.dll SDL2_mixer.dll)   # exports not checked
#
# As a script (what the build step runs):
#   cmake -DIMAGE=Kestrune.dll -DOBJDUMP=x86_64-w64-mingw32-objdump
#         "-DEXPORTS=Init;OnFrame" "-DIMPORTS=SDL2.dll;SDL2_mixer.dll" -P KestruneWindowsImage.cmake

# Windows' own DLLs that a mingw-w64 build may import (the C runtime is the system's
# msvcrt.dll).
set(KESTRUNE_WINDOWS_SYSTEM_DLLS
  kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll oleaut32.dll
  msvcrt.dll ntdll.dll winmm.dll version.dll imm32.dll setupapi.dll psapi.dll ws2_32.dll
  comdlg32.dll uuid.dll)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  foreach(required IMAGE OBJDUMP)
    if(NOT ${required})
      message(FATAL_ERROR "KestruneWindowsImage: ${required} is not set")
    endif()
  endforeach()
  execute_process(COMMAND ${OBJDUMP} -p ${IMAGE}
    OUTPUT_VARIABLE dump ERROR_VARIABLE dumpError RESULT_VARIABLE dumpResult)
  if(NOT dumpResult EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed: ${dumpError}")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")

  set(imports "")
  set(exports "")
  set(inExportNames OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(STRIP "${CMAKE_MATCH_1}" name)
      list(APPEND imports "${name}")
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(inExportNames ON)
    elseif(inExportNames AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      string(STRIP "${CMAKE_MATCH_1}" name)
      list(APPEND exports "${name}")
    elseif(inExportNames)
      set(inExportNames OFF)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES imports)

  set(allowed ${KESTRUNE_WINDOWS_SYSTEM_DLLS})
  foreach(dll IN LISTS IMPORTS)
    string(TOLOWER "${dll}" dll)
    list(APPEND allowed "${dll}")
  endforeach()
  set(unexpected "")
  foreach(dll IN LISTS imports)
    string(TOLOWER "${dll}" lower)
    # The API sets are Windows' own forwarders.
    if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-")
      list(APPEND unexpected "${dll}")
    endif()
  endforeach()
  if(unexpected)
    list(JOIN unexpected ", " unexpectedText)
    list(JOIN IMPORTS ", " importsText)
    message(FATAL_ERROR "${IMAGE} imports ${unexpectedText}: neither Windows' own DLLs nor "
      "among those allowed (${importsText}). Link the runtimes statically (-static) and "
      "name import libraries by full path.")
  endif()

  if(DEFINED EXPORTS AND NOT EXPORTS STREQUAL "-")
    set(expected ${EXPORTS})
    list(SORT expected)
    set(actual ${exports})
    list(SORT actual)
    if(NOT actual STREQUAL expected)
      list(JOIN actual ", " actualText)
      list(JOIN expected ", " expectedText)
      message(FATAL_ERROR "${IMAGE} exports [${actualText}] where exactly [${expectedText}] "
        "was expected.")
    endif()
  endif()
  string(REPLACE ";" " " importText "${imports}")
  string(REPLACE ";" " " exportText "${exports}")
  message(STATUS "${IMAGE}: imports ${importText}; exports ${exportText}")
  return()
endif()

function(kestrune_check_windows_image target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXPORTS;IMPORTS")
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "kestrune_check_windows_image: CMAKE_OBJDUMP is not set")
  endif()
  if(arg_EXPORTS)
    set(exportsArg "-DEXPORTS=${arg_EXPORTS}")
  else()
    set(exportsArg "-DEXPORTS=-")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${target}> -DOBJDUMP=${CMAKE_OBJDUMP}
      "${exportsArg}" "-DIMPORTS=${arg_IMPORTS}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Checking the exports and imports of ${target}"
    VERBATIM)
endfunction()
