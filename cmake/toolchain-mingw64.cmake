# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers: the default
# (win32) thread model has no std::mutex or std::thread.
#
# Dependencies (SDL2, SDL2_mixer, Capstone, GoogleTest, libebur128) come from the prefix
# that scripts/windows-deps.sh builds in its cache and copies to build/windows-deps/prefix,
# or to $KESTRUNE_WINDOWS_DEPS_DIR/prefix when that is set, or from the cache variable
# KESTRUNE_WINDOWS_DEPS_PREFIX. The superbuild in cmake/windows-deps builds them with this
# same file, passing the prefix it installs into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KESTRUNE_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

if(NOT KESTRUNE_WINDOWS_DEPS_PREFIX)
  # The same variable tells scripts/windows-deps.sh where to work.
  if(DEFINED ENV{KESTRUNE_WINDOWS_DEPS_DIR})
    set(KESTRUNE_WINDOWS_DEPS_PREFIX "$ENV{KESTRUNE_WINDOWS_DEPS_DIR}/prefix")
  else()
    get_filename_component(KESTRUNE_WINDOWS_DEPS_PREFIX
      "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
  endif()
endif()
set(KESTRUNE_WINDOWS_DEPS_PREFIX "${KESTRUNE_WINDOWS_DEPS_PREFIX}" CACHE PATH
  "Prefix holding the dependencies built for Windows")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_TRIPLE} ${KESTRUNE_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the prefix's .pc files and never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTRUNE_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

