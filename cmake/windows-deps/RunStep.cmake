# Runs one step of a dependency's build with its output in a log file, and prints one line
# with the time it took; when the step fails, the end of its log. ExternalProject runs it:
#
#   cmake -DNAME=sdl2 -DSTEP=build -DLOG_DIR=DIR -P RunStep.cmake -- COMMAND ARG...
cmake_policy(VERSION 3.25)
foreach(required NAME STEP LOG_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "RunStep: ${required} is not set")
  endif()
endforeach()

set(command "")
set(inCommand OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(inCommand)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(inCommand ON)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "RunStep: no command after --")
endif()

# Milliseconds since the epoch: string(TIMESTAMP) has whole seconds only.
function(now_ms out)
  execute_process(COMMAND date +%s%3N OUTPUT_VARIABLE ms OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${ms}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${LOG_DIR}")
set(log "${LOG_DIR}/${NAME}-${STEP}.log")
now_ms(start)
execute_process(COMMAND ${command} OUTPUT_FILE "${log}" ERROR_FILE "${log}.stderr"
  RESULT_VARIABLE result)
now_ms(end)
# One file in the order a reader expects: the command, its output, its errors.
file(READ "${log}" out)
file(READ "${log}.stderr" err)
file(REMOVE "${log}.stderr")
list(JOIN command " " commandText)
file(WRITE "${log}" "${commandText}\n\n${out}${err}")

math(EXPR took "${end} - ${start}")
math(EXPR seconds "${took} / 1000")
math(EXPR tenths "(${took} % 1000) / 100")
if(result EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "windows-deps: ${NAME} ${STEP}: ${seconds}.${tenths} s")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
  "windows-deps: ${NAME} ${STEP}: FAILED after ${seconds}.${tenths} s (${result}); the end of ${log}:")
execute_process(COMMAND tail -n 40 "${log}" OUTPUT_VARIABLE tail)
string(REGEX REPLACE "\n$" "" tail "${tail}")
string(REPLACE "\n" "\nwindows-deps: | " tail "${tail}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "windows-deps: | ${tail}")
message(FATAL_ERROR "${NAME} ${STEP} failed")
