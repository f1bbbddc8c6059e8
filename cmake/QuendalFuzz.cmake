# QUENDAL_BUILD_FUZZ: everything is built with libFuzzer's coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (any
# finding aborts), so that the fuzz targets in fuzz/ see the project's own
# code. Needs clang (Debian: clang, libfuzzer-14-dev).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUENDAL_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
set(QUENDAL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
# Optimised lightly with line tables only (after the build type's flags):
# the instrumented build compiles faster than with -O2 -g, and a finding's
# report still names file and line.
add_compile_options(${QUENDAL_FUZZ_FLAGS} -O1 -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
if(NOT QUENDAL_BUILD_TESTS)
  message(FATAL_ERROR "QUENDAL_BUILD_FUZZ needs QUENDAL_BUILD_TESTS: the seeds come from the tests' fixtures")
endif()
