# The check of the batched files (cmake/CheckUnityBatches.py) finds a file
# that compiles only after a neighbour of its batch, one fault at a time, and
# names it; without a fault it passes. The small project in batches/ is
# configured once (its batch is written then; nothing is built), and a line
# that uses what a.cpp declares is appended to b.cpp for each case.
# Run by CTest (unity_batches_check_test, CMakeLists.txt beside it).
cmake_minimum_required(VERSION 3.25)
include(${QE_SOURCE_DIR}/cmake/QeExpect.cmake)
set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/batches/ DESTINATION ${tree})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The fixture does not configure:\n${out}${err}")
endif()

set(failures "")
# A run of the check: it must PASS or FAIL, and say each of the texts after.
function(check what outcome)
  execute_process(COMMAND ${PYTHON} ${QE_SOURCE_DIR}/cmake/CheckUnityBatches.py ${build} --jobs 2
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  qe_expect("${what}" ${outcome} ${rc} "${out}${err}" ${ARGN})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check("the fixture" PASS "The 1 files after the first of their batch (1 batches) compile alone")

# Case: what it uses, the line appended to b.cpp ("@" for ";").
set(said "${tree}/b.cpp does not compile alone (batch " "before it: a.cpp)")
set(cases
  "a type|namespace fixture { int b1() { return parts::Widget{}.size@ } }"
  "a macro|namespace fixture { int b2() { return FIXTURE_TWICE(2)@ } }"
  "a using-directive|namespace fixture { auto b3() { return \"b\"s@ } }")
file(READ ${tree}/b.cpp original)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 what)
  list(GET fields 1 fault)
  string(REPLACE "@" ";" fault "${fault}")
  file(APPEND ${tree}/b.cpp "${fault}\n")
  check("${what} of a neighbour" FAIL ${said})
  file(WRITE ${tree}/b.cpp "${original}")
endforeach()

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "The check of the batched files named each file that needs a neighbour, and passed without one")
