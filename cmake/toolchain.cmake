# Compiler flags, sanitizers, ccache and mold.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-gnu-zero-variadic-macro-arguments)
# Some libraries' pkg-config flags bring -pthread and others do not; every
# object gets it so that all of them can load the same precompiled header.
add_compile_options(-pthread)
if(ZEMBRIC_WERROR)
  add_compile_options(-Werror)
endif()

if(ZEMBRIC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZEMBRIC_FUZZ_COVERAGE)
  # Every library reports the edges it reaches to libFuzzer; only the fuzz
  # programs link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # CI builds a fresh clone in another folder: hash paths relative to the
  # source root so it reuses the developer's cache.
  # Objects that load a precompiled header are cached by its contents, not
  # its time stamps.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
               CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
               ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
