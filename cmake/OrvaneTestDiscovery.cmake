# Runs in CTest, before the tests (included by the <target>_include.cmake
# files that cmake/OrvaneTests.cmake writes): lists the tests of one test
# program with the files they are written in and writes the CTest script
# that adds them. The tests of the files named in UNITS are added in lists
# of their own, orvane_tests_<unit>, to which their properties are applied;
# all tests get PROPERTIES. Test names and commands are those of
# gtest_discover_tests (GoogleTestAddTests.cmake, included first).

function(orvane_discover_tests)
  cmake_parse_arguments(arg "" "EXECUTABLE;WORKING_DIR;BASE" "PROPERTIES;UNITS" ${ARGN})
  set(json ${arg_BASE}_list.json)
  file(REMOVE ${json})
  execute_process(
    COMMAND "${arg_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${json}"
    WORKING_DIRECTORY "${arg_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS ${json})
    message(FATAL_ERROR "Listing the tests of ${arg_EXECUTABLE} failed (${result}):\n${output}")
  endif()
  file(READ ${json} listing)

  # The tests of the named files, one by one: a fixture's tests may be
  # spread over several files.
  set(special)
  foreach(unit IN LISTS arg_UNITS)
    set(tests_${unit})
  endforeach()
  if(arg_UNITS)
    string(JSON suites GET "${listing}" testsuites)
    string(JSON count LENGTH "${suites}")
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        string(JSON suite_name GET "${suites}" ${i} name)
        string(JSON suite GET "${suites}" ${i} testsuite)
        string(JSON tests LENGTH "${suite}")
        math(EXPR last_test "${tests} - 1")
        foreach(j RANGE ${last_test})
          string(JSON file GET "${suite}" ${j} file)
          get_filename_component(unit "${file}" NAME_WE)
          if(unit IN_LIST arg_UNITS)
            string(JSON test_name GET "${suite}" ${j} name)
            list(APPEND tests_${unit} "${suite_name}.${test_name}")
            list(APPEND special "${suite_name}.${test_name}")
          endif()
        endforeach()
      endforeach()
    endif()
  endif()

  set(script "")
  set(groups ${arg_UNITS} _rest)
  foreach(group IN LISTS groups)
    if(group STREQUAL "_rest")
      set(filter "")
      if(special)
        list(JOIN special ":" filter)
        set(filter "-${filter}")
      endif()
      set(list_var orvane_tests_rest)
    else()
      if(NOT tests_${group})
        continue()
      endif()
      list(JOIN tests_${group} ":" filter)
      set(list_var orvane_tests_${group})
    endif()
    set(ctest_file ${arg_BASE}_${group}_tests.cmake)
    file(REMOVE ${ctest_file})
    # The discovery writes its first script and appends later ones within
    # one scope: each group starts its own.
    set(flush_tests_MODE WRITE)
    gtest_discover_tests_impl(
      TEST_EXECUTABLE "${arg_EXECUTABLE}"
      TEST_WORKING_DIR "${arg_WORKING_DIR}"
      TEST_FILTER "${filter}"
      TEST_LIST ${list_var}
      CTEST_FILE ${ctest_file}
      TEST_DISCOVERY_TIMEOUT 60
      TEST_PROPERTIES ${arg_PROPERTIES})
    string(APPEND script "include([==[${ctest_file}]==])\n")
  endforeach()
  file(WRITE ${arg_BASE}_tests.cmake "${script}")
endfunction()
