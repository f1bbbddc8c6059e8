# Shared build helpers.

# Qt headers precompiled once per target. The tr guard comes first: it must
# precede every Qt header (see core/tr_guard.h).
set(QUENDAL_PCH_HEADERS
  ${CMAKE_SOURCE_DIR}/core/tr_guard.h
  <QtCore/QtCore>
  <QtGui/QtGui>
  <QtWidgets/QtWidgets>
  <string> <vector> <memory> <functional> <optional> <mutex>)

# Unity builds: a library's sources compiled in batches, so that Qt's headers,
# which cost most of a unit's time, are parsed once per batch rather than once
# per file (twelve core files: 35 s in one unit, 168 s one by one). Names at
# file scope must therefore be unique within a library.
option(QUENDAL_UNITY "Compile each library's sources in batches" ON)
set(QUENDAL_UNITY_BATCH 12 CACHE STRING "Sources per unit of a unity build")
function(quendal_unity target)
  if(QUENDAL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUENDAL_UNITY_BATCH})
  endif()
endfunction()

# Subsystem libraries built so far, in link order (later first on the link line).
set_property(GLOBAL PROPERTY QUENDAL_SUBSYSTEMS "")

# quendal_subsystem(<name> [DEPS <targets>...] [QT <components>...])
# Builds the library quendal_<name> (shared unless QUENDAL_SHARED_LIBS is
# off) from every source in the folder,
# once the folder holds any. Later subsystems link the earlier ones.
function(quendal_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;QT" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  # Tests, benchmarks and the client's main() are built elsewhere. The match
  # runs on the path inside the source folder, so a checkout that itself lies
  # under a folder named "tests" or "bench" keeps its sources.
  set(kept)
  set(has_cpp FALSE)
  foreach(s ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    if(rel MATCHES "(^|/)(tests?|bench)/" OR rel STREQUAL "app/main.cpp")
      continue()
    endif()
    list(APPEND kept ${s})
    if(s MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  set(srcs ${kept})
  if(NOT has_cpp)
    return()
  endif()
  set(target quendal_${name})
  add_library(${target} ${QUENDAL_LIB_TYPE} ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  get_property(earlier GLOBAL PROPERTY QUENDAL_SUBSYSTEMS)
  target_link_libraries(${target} PUBLIC ${earlier} ${ARG_DEPS}
    Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent)
  foreach(c ${ARG_QT})
    target_link_libraries(${target} PUBLIC Qt6::${c})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${QUENDAL_PCH_HEADERS})
  quendal_unity(${target})
  set_property(GLOBAL APPEND PROPERTY QUENDAL_SUBSYSTEMS ${target})
endfunction()

# The test programs' precompiled headers, made once and reused by every test
# program. QtTest stays out: its main macro bakes each program's own folder
# (QT_TESTCASE_BUILDDIR) into the header.
function(_quendal_test_pch)
  if(TARGET quendal_test_pch OR NOT QUENDAL_PCH)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/quendal_test_pch.cpp "// The precompiled headers of the test programs.\n")
  add_library(quendal_test_pch OBJECT ${CMAKE_BINARY_DIR}/quendal_test_pch.cpp)
  get_property(subs GLOBAL PROPERTY QUENDAL_SUBSYSTEMS)
  target_link_libraries(quendal_test_pch PRIVATE ${subs} quendal_testsupport Qt6::Test)
  target_precompile_headers(quendal_test_pch PRIVATE ${QUENDAL_PCH_HEADERS})
  set_target_properties(quendal_test_pch PROPERTIES AUTOMOC OFF)
endfunction()

# Every test program's private temporary folder, below one folder per build
# tree: programs that run side by side never see each other's files. Short,
# under /tmp, since servers in the tests put Unix sockets below it.
string(MD5 _quendal_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_quendal_tree_hash}" 0 8 _quendal_tree_hash)
set(QUENDAL_TEST_TMP_ROOT /tmp/quendal-tests-${_quendal_tree_hash})
set_property(GLOBAL PROPERTY QUENDAL_TEST_TMP_DIRS "")

# quendal_add_test(<name> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...] [TIMEOUT <s>])
# One QtTest or GoogleTest executable per module, run headless with its own
# HOME and temporary folder.
function(quendal_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES QUENDAL_NO_TR_GUARD ON)
  get_property(subs GLOBAL PROPERTY QUENDAL_SUBSYSTEMS)
  target_link_libraries(${name} PRIVATE ${subs} quendal_testsupport ${ARG_LIBS} Qt6::Test)
  if(QUENDAL_PCH)
    _quendal_test_pch()
    target_precompile_headers(${name} REUSE_FROM quendal_test_pch)
  endif()
  _quendal_test_entry(${name} ${name} "${ARG_TIMEOUT}" "${ARG_LABELS}")
endfunction()

# quendal_add_test_entry(<name> <program> [ENVIRONMENT <var=value>...] [LABELS <labels>...] [TIMEOUT <s>])
# A further ctest entry that runs an existing test program with more
# environment, in a HOME and temporary folder of its own (a program that
# covers several cases one after the other can so run them side by side).
function(quendal_add_test_entry name program)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  _quendal_test_entry(${name} ${program} "${ARG_TIMEOUT}" "${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
endfunction()

function(_quendal_test_entry name program ARG_TIMEOUT ARG_LABELS)
  add_test(NAME ${name} COMMAND ${program})
  set(home ${CMAKE_BINARY_DIR}/testhome/${name})
  set(tmp ${QUENDAL_TEST_TMP_ROOT}/${name})
  set_property(GLOBAL APPEND PROPERTY QUENDAL_TEST_TMP_DIRS ${tmp})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(QUENDAL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3") # instrumented code runs several times slower
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUENDAL_SCAN_SUBNET=127.0.0;QUENDAL_RELAY_HOST=127.0.0.1:9;QUENDAL_UPDATE_URL=http://127.0.0.1:9/;QUENDAL_UPDATE_URL_2=http://127.0.0.1:9/;QUENDAL_HOLIDAY_URL=http://127.0.0.1:9/;XDG_CACHE_HOME=${home}/.cache;SANE_CONFIG_DIR=${CMAKE_BINARY_DIR}/sane.d;HOME=${home};TMPDIR=${tmp};QUENDAL_TEST_HOME=${home};QUENDAL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUENDAL_BINARY_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT ${ARG_TIMEOUT}
    FIXTURES_REQUIRED quendal_test_tmp
    LABELS "${ARG_LABELS}")
  foreach(entry ${QUENDAL_TEST_COSTS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set_tests_properties(${name} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(QUENDAL_SANITIZE)
    if(name IN_LIST QUENDAL_SANITIZE_WEB_PAGE_TESTS)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0")
    endif()
    if(name IN_LIST QUENDAL_SANITIZE_LONG_FUNCTION_TESTS)
      # One function may take the program's time; the program, holding
      # several such rows, twice that.
      math(EXPR function_ms "${ARG_TIMEOUT} * 1000")
      math(EXPR program_s "${ARG_TIMEOUT} * 2")
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_ms}")
      set_tests_properties(${name} PROPERTIES TIMEOUT ${program_s})
    endif()
  endif()
  file(MAKE_DIRECTORY ${home})
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt; a
# folder without one only groups others and is searched in turn.
function(quendal_add_child_dirs)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  _quendal_add_dirs_below(${CMAKE_CURRENT_SOURCE_DIR} "${ARG_EXCLUDE}")
endfunction()

function(_quendal_add_dirs_below dir exclude)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    get_filename_component(leaf ${child} NAME)
    if(leaf IN_LIST exclude OR NOT IS_DIRECTORY ${child})
      continue()
    endif()
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    else()
      _quendal_add_dirs_below(${child} "")
    endif()
  endforeach()
endfunction()

# The test programs' temporary folders, made before the first test
# runs (ctest adds this step to any selection of tests). Called once, after
# every test is added.
function(quendal_add_test_tmp_setup)
  get_property(dirs GLOBAL PROPERTY QUENDAL_TEST_TMP_DIRS)
  add_test(NAME quendal_test_tmp
    COMMAND ${CMAKE_COMMAND} "-DDIRS=${dirs}"
            -P ${CMAKE_SOURCE_DIR}/cmake/QuendalTestTmp.cmake)
  set_tests_properties(quendal_test_tmp PROPERTIES FIXTURES_SETUP quendal_test_tmp)
endfunction()
