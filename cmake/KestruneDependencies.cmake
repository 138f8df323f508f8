# Debian's packages on Linux; the Windows build points SDL2_DIR and friends at the
# dependencies that scripts/windows-deps.sh built from Debian's source packages.
find_package(PkgConfig REQUIRED)

find_package(SDL2 REQUIRED CONFIG)
find_package(SDL2_mixer REQUIRED CONFIG)
if(NOT TARGET SDL2_mixer::SDL2_mixer AND TARGET SDL2_mixer::SDL2_mixer-static)
  add_library(SDL2_mixer::SDL2_mixer ALIAS SDL2_mixer::SDL2_mixer-static)
endif()

pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
# The cache of decoded songs keys each entry by a hash of the whole song file.
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

# The song decoders, each format's own codec library, and the resampler: kestrune::codecs.
if(WIN32)
  # Built by scripts/windows-deps.sh: the BSD-licensed ones static, inside the module; the
  # two LGPL ones (mpg123, soxr) as DLLs beside SDL's, linked through their import
  # libraries by full path, since -static skips .dll.a files.
  set(prefix ${KESTRUNE_WINDOWS_DEPS_PREFIX})
  add_library(kestrune_codecs INTERFACE)
  target_include_directories(kestrune_codecs SYSTEM INTERFACE ${prefix}/include
    ${prefix}/include/opus)
  target_link_libraries(kestrune_codecs INTERFACE ${prefix}/lib/libvorbisfile.a
    ${prefix}/lib/libvorbis.a ${prefix}/lib/libopusfile.a ${prefix}/lib/libopus.a
    ${prefix}/lib/libFLAC.a ${prefix}/lib/libogg.a ${prefix}/lib/libmpg123.dll.a
    ${prefix}/lib/libsoxr.dll.a
    # libFLAC guards its stack: GCC's stack-protector runtime, static (-static picks the .a).
    ssp)
  # libmpg123.dll is built for 64-bit file offsets, its functions named with _64.
  target_compile_definitions(kestrune_codecs INTERFACE FLAC__NO_DLL _FILE_OFFSET_BITS=64)
  add_library(kestrune::codecs ALIAS kestrune_codecs)
  # Every DLL a Windows program of the project finds beside it.
  set(KESTRUNE_WINDOWS_DLL_NAMES SDL2.dll SDL2_mixer.dll libmpg123.dll libsoxr.dll)
  list(TRANSFORM KESTRUNE_WINDOWS_DLL_NAMES PREPEND ${prefix}/bin/
    OUTPUT_VARIABLE KESTRUNE_WINDOWS_DLLS)
else()
  pkg_check_modules(KESTRUNE_CODECS REQUIRED IMPORTED_TARGET GLOBAL
    vorbisfile flac opusfile libmpg123 soxr)
  add_library(kestrune::codecs ALIAS PkgConfig::KESTRUNE_CODECS)
endif()

if(KESTRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
