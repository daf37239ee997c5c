# Runs in CTest, before the tests (included by the <target>_include.cmake
# files that cmake/OrvaneTests.cmake writes): gives the tests of one test
# program the costs that cmake/TestCosts.txt lists for them.
#
# A parallel CTest starts the tests with the highest cost first, so that the
# long ones do not keep the run waiting at its end. Once a build folder has
# run its tests, CTest knows what each took (Testing/Temporary/
# CTestCostData.txt) and orders by that; a fresh folder, as a CI run's clone
# has, would start the tests in the order they are defined, and the longest
# ones last. The list names only the long tests, with what each took in
# whole parallel runs; a test it does not name costs nothing.

function(orvane_apply_test_costs cost_data)
  if(EXISTS "${cost_data}")
    return()
  endif()
  set(tests ${ARGN})
  file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestCosts.txt" lines REGEX "^[0-9]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9.]+) +([^ ]+)$")
      message(WARNING "cmake/TestCosts.txt: not \"<seconds> <test>\": ${line}")
      continue()
    endif()
    set(cost ${CMAKE_MATCH_1})
    # Not IN_LIST: CTest reads this with the policies of CMake 2.x.
    list(FIND tests "${CMAKE_MATCH_2}" found)
    if(found GREATER -1)
      set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()
