# QUENDAL_BUILD_FUZZ: everything is built with libFuzzer's coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (any
# finding aborts), so that the fuzz targets in fuzz/ see the project's own
# code. Needs clang (Debian: clang, libfuzzer-14-dev).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUENDAL_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
set(QUENDAL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
add_compile_options(${QUENDAL_FUZZ_FLAGS})
add_link_options(-fsanitize=address,undefined)
if(NOT QUENDAL_BUILD_TESTS)
  message(FATAL_ERROR "QUENDAL_BUILD_FUZZ needs QUENDAL_BUILD_TESTS: the seeds come from the tests' fixtures")
endif()
