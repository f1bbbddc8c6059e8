# Shared build helpers.

# Qt headers precompiled once per target. The tr guard comes first: it must
# precede every Qt header (see core/tr_guard.h).
set(QUENDAL_PCH_HEADERS
  ${CMAKE_SOURCE_DIR}/core/tr_guard.h
  <QtCore/QtCore>
  <QtGui/QtGui>
  <QtWidgets/QtWidgets>
  <string> <vector> <memory> <functional> <optional> <mutex>)

# Subsystem libraries built so far, in link order (later first on the link line).
set_property(GLOBAL PROPERTY QUENDAL_SUBSYSTEMS "")

# quendal_subsystem(<name> [DEPS <targets>...] [QT <components>...])
# Builds the static library quendal_<name> from every source in the folder,
# once the folder holds any. Later subsystems link the earlier ones.
function(quendal_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;QT" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER srcs EXCLUDE REGEX "/(tests?|bench)/")
  list(FILTER srcs EXCLUDE REGEX "/app/main\\.cpp$")
  set(has_cpp FALSE)
  foreach(s ${srcs})
    if(s MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  if(NOT has_cpp)
    return()
  endif()
  set(target quendal_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  get_property(earlier GLOBAL PROPERTY QUENDAL_SUBSYSTEMS)
  target_link_libraries(${target} PUBLIC ${earlier} ${ARG_DEPS}
    Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent)
  foreach(c ${ARG_QT})
    target_link_libraries(${target} PUBLIC Qt6::${c})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${QUENDAL_PCH_HEADERS})
  set_property(GLOBAL APPEND PROPERTY QUENDAL_SUBSYSTEMS ${target})
endfunction()

# quendal_add_test(<name> SOURCES <files>... [LIBS <targets>...] [LABELS <labels>...])
# One QtTest or GoogleTest executable per module, run headless with its own HOME.
function(quendal_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  get_property(subs GLOBAL PROPERTY QUENDAL_SUBSYSTEMS)
  target_link_libraries(${name} PRIVATE ${subs} quendal_testsupport ${ARG_LIBS} Qt6::Test)
  target_precompile_headers(${name} PRIVATE ${QUENDAL_PCH_HEADERS} <QtTest/QtTest>)
  add_test(NAME ${name} COMMAND ${name})
  set(home ${CMAKE_BINARY_DIR}/testhome/${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(QUENDAL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3") # instrumented code runs several times slower
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUENDAL_SCAN_SUBNET=127.0.0;QUENDAL_RELAY_HOST=127.0.0.1:9;QUENDAL_UPDATE_URL=http://127.0.0.1:9/;QUENDAL_UPDATE_URL_2=http://127.0.0.1:9/;QUENDAL_HOLIDAY_URL=http://127.0.0.1:9/;XDG_CACHE_HOME=${home}/.cache;SANE_CONFIG_DIR=${CMAKE_BINARY_DIR}/sane.d;HOME=${home};QUENDAL_TEST_HOME=${home};QUENDAL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUENDAL_BINARY_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}")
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
