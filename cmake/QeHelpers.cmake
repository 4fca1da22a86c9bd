include(GoogleTest)

# qe_add_gtest(NAME SOURCES src... [LIBS lib...] [LOCKS lock...] [LABELS label...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. LOCKS become CTest
# RESOURCE_LOCK names for tests that use fixed shared-memory names or ports.
function(qe_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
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

# qe_test_support: header-only helpers that tests of several components share
# (test/support/include, <qe/testsupport/...>). Every qe_add_gtest target gets
# it; a header that needs a library says so, and its test links that library.
if(NOT TARGET qe_test_support)
  add_library(qe_test_support INTERFACE)
  target_include_directories(qe_test_support INTERFACE ${CMAKE_SOURCE_DIR}/test/support/include)
endif()

# The layer checks of the platform stand-in (qe_add_platform_layer_test).
include(${CMAKE_CURRENT_LIST_DIR}/PlatformLayer.cmake)
