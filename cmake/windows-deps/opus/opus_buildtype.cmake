# Opus 1.3.1's release tarball includes this file from its CMakeLists.txt but does not ship
# it; upstream it only picks a default build type, which the superbuild always sets.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
