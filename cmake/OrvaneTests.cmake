# The test binaries of the subsystems.
#
# Each subsystem folder builds one test program, <subsystem>_tests, from every
# tests/*_test.cpp beside its code (subfolders of tests/ included), and CTest
# runs each of its tests on its own, labelled with the subsystem, so that
# `ctest -L <subsystem>` runs one subsystem. One program per folder keeps the
# link steps few; the test names stay the GoogleTest names.
#
#   orvane_add_tests(<subsystem> <library>... [OBJECTSTORE])
#       OBJECTSTORE: every test needs the local object store of the test run
#       (net/tests/objectstore/) and may start the stand-ins of the maker's
#       servers (net/tests/support/StandIn.h).
#
#   orvane_test_properties(<subsystem> <unit> <property> [<value>...])
#       Sets a CTest property on the tests of one file, tests/<unit>.cpp, for
#       example RUN_SERIAL TRUE, TIMEOUT 900, ENVIRONMENT A=1 B=2 or
#       PROCESSORS 2. ENVIRONMENT and LABELS add to what every test of the
#       subsystem has; the others replace it.
#
#   orvane_test_path(<subsystem> <MACRO> <path>)
#       The tests of the subsystem (and its helper programs) see MACRO as a C
#       string naming path, which may be a generator expression such as
#       $<TARGET_FILE:...>. The paths live in one generated source, so that
#       the compile commands of the tests read the same in every clone of the
#       tree and the compiler cache serves one clone from another.
#
#   orvane_add_test_helper(<subsystem> <target> <source>...)
#       A program the tests of the subsystem start as a child process. It
#       links like the tests and sees the same paths; the test binary is
#       built after it. Its path reaches the tests through orvane_test_path.
#       It comes after orvane_add_tests.
#
# A new subsystem folder calls orvane_add_tests once in its CMakeLists.txt;
# orvane_test_properties and orvane_test_path may come before or after it.

# Test code is compiled for a quick build rather than for speed: most of
# the build time of a test went into optimising the expanded assertion
# macros and tracking their variables for the debugger, while the code under
# test keeps the build type's optimisation in its libraries.
set(ORVANE_TEST_COMPILE_OPTIONS "-Og" CACHE STRING "Compile options added to the test sources")

# Most of a test file's compile time went into reading the standard library,
# GoogleTest and the subsystem's headers again: the test files of a program
# are compiled sixteen at a time (cmake/OrvaneCompileGroups.cmake). A larger
# group reads those headers fewer times, but one compiler holds more of the
# tests in its memory at once and a change to one file recompiles its whole
# group. 1 compiles each on its own.
set(ORVANE_TEST_BATCH 16 CACHE STRING "Test files compiled together as one source (1: each on its own)")

set(ORVANE_TESTS_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(orvane_add_tests subsystem)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OBJECTSTORE" "" "")
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  set(target ${subsystem}_tests)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  # Per-file properties name a file by its unit name, so two files may not
  # share one.
  set(units)
  foreach(src IN LISTS sources)
    get_filename_component(unit ${src} NAME_WE)
    if(unit IN_LIST units)
      message(FATAL_ERROR "${subsystem}: two test files are named ${unit}.cpp; test files need unique names")
    endif()
    list(APPEND units ${unit})
  endforeach()

  orvane_compile_groups(${target} ${ORVANE_TEST_BATCH} "${sources}" compiled)
  add_executable(${target} ${compiled})
  target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} orvane_testmain GTest::gtest)
  target_compile_options(${target} PRIVATE ${ORVANE_TEST_COMPILE_OPTIONS})
  if(ORVANE_TEST_BATCH GREATER 1)
    # Two files of a group that name a local function alike may call each
    # other's: this test names every such pair.
    orvane_compile_groups_check(${target} ${subsystem})
  endif()
  set(common LABELS ${subsystem})
  if(arg_OBJECTSTORE)
    target_link_libraries(${target} PRIVATE OpenSSL::SSL)
    list(APPEND common FIXTURES_REQUIRED objectstore ENVIRONMENT "OBJSTORE_ENV=${ORVANE_OBJSTORE_DIR}/env")
  endif()
  set_target_properties(${target} PROPERTIES
    ORVANE_TEST_SUBSYSTEM ${subsystem}
    ORVANE_TEST_ALL_UNITS "${units}"
    ORVANE_TEST_COMMON_PROPERTIES "${common}")
  _orvane_test_paths_files(${subsystem} header source)
  _orvane_use_test_paths(${target} ${subsystem})
  if(arg_OBJECTSTORE)
    orvane_test_path(${subsystem} ORVANE_STANDIN_DIR ${CMAKE_SOURCE_DIR}/net/tests/standins)
  endif()
  # Written once the folder's CMakeLists.txt is done, so that properties set
  # after this call are in.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvane_write_test_files [[${target}]])")
endfunction()

# The store's tests of net/, disk/ and backup/ came first under this name.
function(orvane_add_objectstore_tests subsystem)
  orvane_add_tests(${subsystem} ${ARGN} OBJECTSTORE)
endfunction()

function(orvane_test_properties subsystem unit property)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  set(target ${subsystem}_tests)
  get_property(units GLOBAL PROPERTY ORVANE_TEST_UNITS_${subsystem})
  if(NOT unit IN_LIST units)
    set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_UNITS_${subsystem} ${unit})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_PROPNAMES_${subsystem}_${unit} ${property})
  set_property(GLOBAL PROPERTY ORVANE_TEST_PROP_${subsystem}_${unit}_${property} "${ARGN}")
endfunction()

function(orvane_test_path subsystem macro path)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  get_property(macros GLOBAL PROPERTY ORVANE_TEST_PATH_MACROS_${subsystem})
  if(NOT macro IN_LIST macros)
    set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_PATH_MACROS_${subsystem} ${macro})
  endif()
  set_property(GLOBAL PROPERTY ORVANE_TEST_PATH_${subsystem}_${macro} "${path}")
  # A target named in the path is built before the tests that start it.
  if(path MATCHES "^\\$<TARGET_FILE:([^>]+)>$" AND TARGET ${subsystem}_tests)
    add_dependencies(${subsystem}_tests ${CMAKE_MATCH_1})
  elseif(path MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
    set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_PATH_DEPENDS_${subsystem} ${CMAKE_MATCH_1})
  endif()
endfunction()

function(orvane_add_test_helper subsystem target)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET ${subsystem}_tests)
    message(FATAL_ERROR "orvane_add_test_helper(${subsystem} ${target}) comes after orvane_add_tests(${subsystem} ...)")
  endif()
  add_executable(${target} ${ARGN})
  get_target_property(libraries ${subsystem}_tests LINK_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libraries})
  target_compile_options(${target} PRIVATE ${ORVANE_TEST_COMPILE_OPTIONS})
  _orvane_use_test_paths(${target} ${subsystem})
endfunction()

# ---- internals ---------------------------------------------------------------

function(_orvane_test_paths_files subsystem header_var source_var)
  set(dir ${CMAKE_BINARY_DIR}/testpaths)
  set(${header_var} ${dir}/${subsystem}_paths.h PARENT_SCOPE)
  set(${source_var} ${dir}/${subsystem}_paths.cpp PARENT_SCOPE)
endfunction()

# Every source of the target sees the path macros through a forced include
# of the generated header; the generated source, linked in, holds the paths.
function(_orvane_use_test_paths target subsystem)
  _orvane_test_paths_files(${subsystem} header source)
  target_sources(${target} PRIVATE ${source})
  target_compile_options(${target} PRIVATE -include ${header})
  set_property(GLOBAL APPEND PROPERTY ORVANE_TEST_PATH_USERS_${subsystem} ${target})
endfunction()

function(_orvane_write_test_files target)
  get_target_property(subsystem ${target} ORVANE_TEST_SUBSYSTEM)
  get_target_property(common ${target} ORVANE_TEST_COMMON_PROPERTIES)
  get_target_property(all_units ${target} ORVANE_TEST_ALL_UNITS)

  # The path header and source. The header names only symbols, the same in
  # every tree; the source carries the paths.
  _orvane_test_paths_files(${subsystem} header source)
  get_property(macros GLOBAL PROPERTY ORVANE_TEST_PATH_MACROS_${subsystem})
  get_property(depends GLOBAL PROPERTY ORVANE_TEST_PATH_DEPENDS_${subsystem})
  if(depends)
    add_dependencies(${target} ${depends})
  endif()
  set(h "// Generated by cmake/OrvaneTests.cmake: the paths the ${subsystem} tests use.\n#pragma once\n")
  set(c "// Generated by cmake/OrvaneTests.cmake.\n")
  foreach(macro IN LISTS macros)
    get_property(path GLOBAL PROPERTY ORVANE_TEST_PATH_${subsystem}_${macro})
    string(REGEX REPLACE "^ORVANE_" "" symbol "${macro}")
    string(TOLOWER "orvane_testpath_${symbol}" symbol)
    string(APPEND h "extern \"C\" const char ${symbol}[];\n#define ${macro} ${symbol}\n")
    string(APPEND c "extern \"C\" const char ${symbol}[] = \"${path}\";\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT "${h}" @ONLY)
  file(GENERATE OUTPUT ${source} CONTENT "${c}")

  # Per-file properties, applied after discovery to the tests of each file.
  get_property(units GLOBAL PROPERTY ORVANE_TEST_UNITS_${subsystem})
  set(apply "")
  foreach(unit IN LISTS units)
    if(NOT unit IN_LIST all_units)
      message(FATAL_ERROR "orvane_test_properties: ${subsystem} has no test file ${unit}.cpp")
    endif()
    get_property(names GLOBAL PROPERTY ORVANE_TEST_PROPNAMES_${subsystem}_${unit})
    list(REMOVE_DUPLICATES names)
    set(props "")
    foreach(name IN LISTS names)
      # CTest adds ENVIRONMENT and LABELS to what the test has already.
      get_property(value GLOBAL PROPERTY ORVANE_TEST_PROP_${subsystem}_${unit}_${name})
      string(APPEND props " ${name} [==[${value}]==]")
    endforeach()
    string(APPEND apply
      "foreach(_orvane_test IN LISTS orvane_tests_${unit})\n"
      "  set_tests_properties(\"\${_orvane_test}\" PROPERTIES${props})\n"
      "endforeach()\n")
  endforeach()

  # The lists of the tests of this program, given to the checked-in costs.
  set(cost_lists " \"\${orvane_tests_rest}\"")
  foreach(unit IN LISTS units)
    string(APPEND cost_lists " \"\${orvane_tests_${unit}}\"")
  endforeach()

  # Discovery before the tests run (as gtest_discover_tests does in PRE_TEST
  # mode): the test program lists its tests with their files, and the tests
  # of the files with properties of their own get them.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(_orvane_exe [==[$<TARGET_FILE:${target}>]==])
set(_orvane_list [==[${base}_tests.cmake]==])
if(EXISTS \"\${_orvane_exe}\")
  if(NOT EXISTS \"\${_orvane_list}\" OR
     NOT \"\${_orvane_list}\" IS_NEWER_THAN \"\${_orvane_exe}\" OR
     NOT \"\${_orvane_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${_orvane_list}\" IS_NEWER_THAN [==[${ORVANE_TESTS_CMAKE_DIR}/OrvaneTestDiscovery.cmake]==])
    include([==[${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}]==])
    include([==[${ORVANE_TESTS_CMAKE_DIR}/OrvaneTestDiscovery.cmake]==])
    orvane_discover_tests(
      EXECUTABLE \"\${_orvane_exe}\"
      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      BASE [==[${base}]==]
      PROPERTIES [==[${common}]==]
      UNITS [==[${units}]==])
  endif()
  include(\"\${_orvane_list}\")
  include([==[${ORVANE_TESTS_CMAKE_DIR}/OrvaneTestCosts.cmake]==])
  orvane_apply_test_costs([==[${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt]==]${cost_lists})
${apply}else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
