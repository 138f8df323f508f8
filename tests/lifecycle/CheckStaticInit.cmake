# Fails when an object file of the module holds a dynamic initialiser or registers a
# destructor, beyond the ones listed: the load steps and their release steps (Exports),
# and the exit watch (the system room's). A mutable object at namespace scope must be
# constant-initialised and trivially destructible, so that nothing of it runs at load or
# unload in no fixed order with the release steps.
# Usage: cmake -DOBJECTS_DIR=build/src -DOBJDUMP=objdump -DNM=nm -P CheckStaticInit.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed "Exports.cpp" "PosixSystem.cpp" "WindowsSystem.cpp")
# Libraries under src that the module does not link: the console programs' own (the checker
# restores the console's code page at its exit).
set(not_in_module "/kestrune_platform_console.dir/")
file(GLOB_RECURSE objects "${OBJECTS_DIR}/*.o" "${OBJECTS_DIR}/*.obj")
foreach(library ${not_in_module})
  list(FILTER objects EXCLUDE REGEX "${library}")
endforeach()
if(NOT objects)
  message(FATAL_ERROR "no object files under ${OBJECTS_DIR}")
endif()
set(offenders)
foreach(object ${objects})
  get_filename_component(file "${object}" NAME)
  string(REGEX REPLACE "\\.(o|obj)$" "" source "${file}")
  if(source IN_LIST allowed)
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -h "${object}" OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  execute_process(COMMAND ${NM} -u "${object}" OUTPUT_VARIABLE undefined)
  set(causes)
  # A sanitizer's build gives every object the runtime's own constructor, at priority 99
  # (.init_array.00099): not an object of ours. Any other priority is.
  string(REPLACE ".init_array.00099" "" sections "${sections}")
  # .init_array (ELF), .ctors (mingw's COFF): a function that runs at load.
  if(sections MATCHES "\\.init_array|\\.ctors")
    list(APPEND causes "a dynamic initialiser")
  endif()
  if(undefined MATCHES "__cxa_atexit|[ _]atexit\n")
    list(APPEND causes "a destructor registration")
  endif()
  if(causes)
    string(REPLACE ";" " and " causes "${causes}")
    list(APPEND offenders "${source}: ${causes}")
  endif()
endforeach()
if(offenders)
  string(REPLACE ";" "\n  " offenders "${offenders}")
  message(FATAL_ERROR "namespace-scope objects built or destroyed at run time:\n  ${offenders}")
endif()
list(LENGTH objects count)
message(STATUS "${count} object files: no dynamic initialiser or destructor beyond the listed")
