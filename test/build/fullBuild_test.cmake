# The full build leaves nothing out without failing, and a build of some
# components still configures:
#   - the tree with measest moved before gan/frame in QE_COMPONENTS (the
#     top-level CMakeLists.txt so edited, beside links to everything else):
#     the configuration fails, naming what measest lacked, the programs and
#     tests lost with it, and what needed them in turn;
#   - the same tree, built only in part (QE_ONLY): it configures, and says
#     what it left out.
# Run by CTest (full_build_check_test, CMakeLists.txt beside it).
cmake_minimum_required(VERSION 3.25)
include(${QE_SOURCE_DIR}/cmake/QeExpect.cmake)
set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${tree})
file(GLOB entries RELATIVE ${QE_SOURCE_DIR} ${QE_SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
  if(NOT entry STREQUAL "CMakeLists.txt" AND NOT entry MATCHES "^(\\.|build)")
    file(CREATE_LINK ${QE_SOURCE_DIR}/${entry} ${tree}/${entry} SYMBOLIC)
  endif()
endforeach()
file(READ ${QE_SOURCE_DIR}/CMakeLists.txt top)
string(FIND "${top}" "\n  gan/frame\n" frame_at)
string(FIND "${top}" "\n  measest\n" measest_at)
if(frame_at EQUAL -1 OR measest_at LESS frame_at)
  message(FATAL_ERROR "QE_COMPONENTS no longer lists measest after gan/frame: this test moves it before")
endif()
string(REPLACE "\n  measest\n" "\n" moved "${top}")
string(REPLACE "\n  gan/frame\n" "\n  measest\n  gan/frame\n" moved "${moved}")
file(WRITE ${tree}/CMakeLists.txt "${moved}")

set(failures "")
# A configuration of the tree: it must PASS or FAIL, and say each text of
# `said`.
function(configure what outcome)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G "${GENERATOR}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  qe_expect("${what}" ${outcome} ${rc} "${out}${err}" ${said})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(said
  "measest/CMakeLists.txt needs gan_frame (defined after it): the build lacks qe_measest measest_units_test"
  "power/powerest/CMakeLists.txt needs qe_measest (defined nowhere): the build lacks qePowerEst"
  "fl/flest/CMakeLists.txt needs qe_measest (defined nowhere): the build lacks qeFlEst"
  "test/integration/startup/CMakeLists.txt needs qePowerEst (defined nowhere)"
  "the build lacks daemons_startup_test daemon_lock_test"
  "test/integration/rimo_slow/CMakeLists.txt needs qePowerEst (defined nowhere): the build lacks rimo_slow_test")
configure("the full build, measest before gan/frame" FAIL)

set(said
  "measest/CMakeLists.txt: left out, for want of gan_frame kor_vux_rr"
  "power/powerest/CMakeLists.txt: left out, for want of qe_measest")
configure("a build of some components" PASS "-DQE_ONLY=logtext\;measest\;power/powerest")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "The full build failed naming what it left out; the partial build configured")
