# Fails unless the module's dynamic symbol table defines exactly Init and OnFrame.
# Usage: cmake -DMODULE=path/to/Kestrune.so -DNM=nm -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "Init;OnFrame")
  message(FATAL_ERROR "Kestrune exports [${names}], expected exactly [Init;OnFrame]")
endif()
message(STATUS "exports: ${names}")
