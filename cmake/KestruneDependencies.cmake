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

# The song decoders, each format's own codec library, and the resampler.
pkg_check_modules(KESTRUNE_CODECS REQUIRED IMPORTED_TARGET
  vorbisfile flac opusfile libmpg123 soxr)

if(KESTRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
