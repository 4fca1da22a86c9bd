include(GoogleTest)

# qe_add_gtest(NAME SOURCES src... [LIBS lib...] [LOCKS lock...] [LABELS label...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. LOCKS become CTest
# RESOURCE_LOCK names for tests that use fixed shared-memory names or ports.
function(qe_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_property(TARGET ${name} PROPERTY QE_CODE_KIND test)
  target_link_libraries(${name} PRIVATE ${T_LIBS} qe_test_support GTest::gtest GTest::gtest_main GTest::gmock
                                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # Each test gets a DDS domain of its own, so parallel tests never see each
  # other's samples, and a directory of its own for the daemons' module
  # locks, so the same daemon started by parallel tests is never refused.
  # All of them share one file in which a test takes the loopback ports it
  # hands to the programs it starts, so parallel tests never draw the same.
  # A test's own ENV entry wins.
  get_property(domain GLOBAL PROPERTY QE_NEXT_DDS_DOMAIN)
  if(NOT domain)
    set(domain 100)
  endif()
  math(EXPR next "${domain} + 1")
  if(next GREATER 230)
    set(next 100)
  endif()
  set_property(GLOBAL PROPERTY QE_NEXT_DDS_DOMAIN ${next})
  set(env "QE_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "QE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "QE_DDS_DOMAIN=${domain}" "QE_LOCK_DIR=${CMAKE_BINARY_DIR}/test-locks/${name}"
      "QE_TEST_PORT_LOCK=${CMAKE_BINARY_DIR}/test-ports.lock" ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# qe_add_fuzzer(NAME SOURCES src... [LIBS lib...])
# A libFuzzer target (LLVMFuzzerTestOneInput). With clang and QE_FUZZ it links
# libFuzzer; otherwise it links a small driver that replays a seeded random
# stream of inputs, so every build exercises the target as a CTest test.
function(qe_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_property(TARGET ${name} PROPERTY QE_CODE_KIND fuzz)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY QE_FUZZ_TARGETS ${name})
  if(QE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
    add_test(NAME ${name}_replay COMMAND ${name} 20000)
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Components need one another's targets, and CMake reads them in the order of
# the top-level list: a target is there only once its component was read. A
# build of some components (QE_ONLY) leaves out what needs a component it
# does not have; the full build leaves out nothing.
#
# qe_have_targets(<var> <target>...): <var> is true when every target is
# defined. When one is not, the place (the calling file) is noted as leaving
# something out: a partial build says so and goes on; the full build fails at
# the end of its configuration (qe_check_full_build), naming what the place
# defines that is missing and what it needed.
function(qe_have_targets out)
  set(missing "")
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      list(APPEND missing ${t})
    endif()
  endforeach()
  if(NOT missing)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(${out} FALSE PARENT_SCOPE)
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  string(REPLACE ";" " " missing "${missing}")
  set_property(GLOBAL APPEND PROPERTY QE_LEFT_OUT "${where}|${missing}")
  if(QE_ONLY)
    message(STATUS "${where}: left out, for want of ${missing}")
  endif()
endfunction()

# qe_needs(<target>...): the rest of the calling file needs these targets;
# without one, the file stops here (qe_have_targets says what that means).
macro(qe_needs)
  qe_have_targets(_qe_needs_met ${ARGN})
  if(NOT _qe_needs_met)
    return()
  endif()
endmacro()

# qe_check_full_build(): in the full build (no QE_ONLY), fails when a place
# left something out. The message names, for each place, the programs,
# libraries and tests its files define (read from the files: what they
# name in add_executable, add_library, add_test and the qe_ helpers) that do
# not exist, and the targets it lacked: "defined after it" when another
# component defines it later in the list, "defined nowhere" otherwise.
function(qe_check_full_build)
  get_property(left_out GLOBAL PROPERTY QE_LEFT_OUT)
  if(QE_ONLY OR NOT left_out)
    return()
  endif()
  qe_collect_below(${CMAKE_SOURCE_DIR} TESTS tests)
  set(definers "add_executable|add_library|add_test|qe_add_gtest|qe_add_fuzzer|qe_measest_program|qe_unitctr_program")
  set(text "")
  foreach(entry IN LISTS left_out)
    string(REGEX MATCH "^([^|]*)\\|(.*)$" ignored "${entry}")
    set(where "${CMAKE_MATCH_1}")
    string(REPLACE " " ";" needed "${CMAKE_MATCH_2}")
    set(lacked "")
    foreach(t IN LISTS needed)
      if(TARGET ${t})
        list(APPEND lacked "${t} (defined after it)")
      else()
        list(APPEND lacked "${t} (defined nowhere)")
      endif()
    endforeach()
    list(JOIN lacked ", " lacked)
    # The file and the CMakeLists.txt below its directory (subdirectories
    # it would have added).
    get_filename_component(dir ${CMAKE_SOURCE_DIR}/${where} DIRECTORY)
    file(GLOB_RECURSE lists ${dir}/*/CMakeLists.txt)
    set(missing "")
    foreach(list IN ITEMS ${CMAKE_SOURCE_DIR}/${where} ${lists})
      file(READ ${list} content)
      string(REGEX REPLACE "#[^\n]*" "" content "${content}")
      string(REGEX MATCHALL "(${definers})\\([ \t\r\n]*(NAME[ \t\r\n]+)?[A-Za-z_][A-Za-z0-9_.+-]*" calls "${content}")
      foreach(call IN LISTS calls)
        string(REGEX REPLACE "^.*[( \t\r\n]" "" name "${call}")
        if(NOT TARGET ${name} AND NOT name IN_LIST tests AND NOT name IN_LIST missing)
          list(APPEND missing ${name})
        endif()
      endforeach()
    endforeach()
    if(missing)
      list(JOIN missing " " missing)
      set(missing ": the build lacks ${missing}")
    endif()
    string(APPEND text "  ${where} needs ${lacked}${missing}\n")
  endforeach()
  message(FATAL_ERROR "The full build leaves out what these places define, each for want of a target "
                      "that was not defined when it was read:\n${text}"
                      "Put each component after those it needs in QE_COMPONENTS (a build of some "
                      "components only, QE_ONLY, leaves such places out and goes on).")
endfunction()

# qe_test_support: header-only helpers that tests of several components share
# (test/support/include, <qe/testsupport/...>). Every qe_add_gtest target gets
# it; a header that needs a library says so, and its test links that library.
if(NOT TARGET qe_test_support)
  add_library(qe_test_support INTERFACE)
  target_include_directories(qe_test_support INTERFACE ${CMAKE_SOURCE_DIR}/test/support/include)
endif()

# The layer checks of the platform stand-in (qe_add_platform_layer_test).
include(${CMAKE_CURRENT_LIST_DIR}/PlatformLayer.cmake)
