# The layer checks find every fault put into a small tree or library, and
# name it; without a fault they pass.
#   - cmake/CheckPlatformLayer.cmake on a copy of fixture/: one include
#     fault at a time (in a platform file, a template, a seam header or a
#     test helper, or through a link under platform/), then all link faults
#     at once (platform/faults/: one target each);
#   - cmake/CheckPlatformSymbols.sh on the libraries of symbols/: one that
#     needs, one that carries and one that loads a library of ours.
# Run by CTest (platform_layer_checks_test, CMakeLists.txt beside it).
cmake_minimum_required(VERSION 3.25)
include(${QE_SOURCE_DIR}/cmake/QeExpect.cmake)
set(failures "")
set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/fixture/ DESTINATION ${tree})

function(configure_tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G "${GENERATOR}" -DQE_SOURCE_DIR=${QE_SOURCE_DIR} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The fixture tree does not configure:\n${out}${err}")
  endif()
endfunction()

function(check_tree out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYER=${build}/platform-layer.cmake
                          -P ${QE_SOURCE_DIR}/cmake/CheckPlatformLayer.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

# ---- includes: one fault at a time, the file restored after each --------
configure_tree()
check_tree(rc text)
qe_expect("the fixture tree" PASS ${rc} "${text}")

set(frame "gan/frame/include/gan/frame/Rules.h")
set(outbox "tixsrv/outbox/include/qe/outbox/Outbox.h")
# Case: file, text appended, what the check must say, and a link made
# under platform/ for the case (path>target, "" for none).
set(cases
  "a seam header that includes the frame|pov/include/pov/seam.h|#include <gan/frame/Rules.h>|platform/pov/src/App.c -> pov/include/pov/seam.h: includes <gan/frame/Rules.h>, which is ${frame}"
  "a path up out of platform/|platform/pov/src/App.c|#include \"../../../gan/frame/include/gan/frame/Rules.h\"|platform/pov/src/App.c: includes \"../../../gan/frame/include/gan/frame/Rules.h\", which is ${frame}"
  "a path up out of a seam's directory|platform/pov/src/App.c|#include <../../gan/frame/include/gan/frame/Rules.h>|includes <../../gan/frame/include/gan/frame/Rules.h>, which is ${frame}"
  "a directive continued on the next line|platform/pov/include/pov/App.h|#include \\\n  <qe/outbox/Outbox.h>|platform/pov/include/pov/App.h: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "a directive spelled with a digraph|platform/pov/src/App.c|%:include <qe/outbox/Outbox.h>|platform/pov/src/App.c: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "a comment inside the directive|platform/pov/src/App.c|# /* the outbox */ include <qe/outbox/Outbox.h>|platform/pov/src/App.c: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "include_next|platform/pov/src/App.c|#include_next <qe/outbox/Outbox.h>|platform/pov/src/App.c: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "a directive that names a macro|platform/pov/src/App.c|#define OUTBOX <qe/outbox/Outbox.h>\n#include OUTBOX|platform/pov/src/App.c: an include that names no file: #include OUTBOX"
  "a test helper in library code|platform/pov/src/App.c|#include <qe/testsupport/env.h>|platform/pov/src/App.c: includes <qe/testsupport/env.h>, which is test/support/include/qe/testsupport/env.h"
  "a test helper that includes the outbox|test/support/include/qe/testsupport/env.h|#include <qe/outbox/Outbox.h>|platform/pov/test/app_test.c -> test/support/include/qe/testsupport/env.h: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "a template|platform/pov/src/Version.h.in|#include <qe/outbox/Outbox.h>|platform/pov/src/Version.h.in: includes <qe/outbox/Outbox.h>, which is ${outbox}"
  "a link to our header|platform/pov/src/App.c|#include <pov/Rules.h>|platform/pov/src/App.c: includes <pov/Rules.h>, which is ${frame}|platform/pov/include/pov/Rules.h>../../../../gan/frame/include/gan/frame/Rules.h"
  "a link to our directory|platform/pov/src/App.c|#include <frame/Rules.h>|platform/pov/src/App.c: includes <frame/Rules.h>, which is ${frame}|platform/pov/include/frame>../../../gan/frame/include/gan/frame"
  "a link alone|platform/pov/src/App.c||platform/pov/include/pov/Rules.h: a link to ${frame}|platform/pov/include/pov/Rules.h>../../../../gan/frame/include/gan/frame/Rules.h"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 what)
  list(GET fields 1 file)
  list(GET fields 2 fault)
  list(GET fields 3 said)
  set(link "")
  list(LENGTH fields n)
  if(n GREATER 4)
    list(GET fields 4 link)
    string(REPLACE ">" ";" link "${link}")
    list(GET link 0 path)
    list(GET link 1 target)
    file(CREATE_LINK ${target} ${tree}/${path} SYMBOLIC)
  endif()
  file(READ ${tree}/${file} original)
  file(APPEND ${tree}/${file} "${fault}\n")
  check_tree(rc text)
  qe_expect("include: ${what}" FAIL ${rc} "${text}" "${said}")
  file(WRITE ${tree}/${file} "${original}")
  if(link)
    file(REMOVE ${tree}/${path})
  endif()
endforeach()

# ---- links: every fault at once, each named with its target --------------
file(CREATE_LINK ../../gan/frame/src/Rules.c ${tree}/platform/faults/Linked.c SYMBOLIC)
configure_tree(-DFAULTS=ON)
check_tree(rc text)
qe_expect("links" FAIL ${rc} "${text}"
  "target fault_nested_genex links gan_frame (gan/frame)"
  "target fault_alias links qe_outbox (tixsrv/outbox)"
  "target fault_new_library links newunit (newunit)"
  "target fault_dash_l links gan_frame (gan/frame)"
  "target fault_file links gan_frame (gan/frame)"
  "target fault_link_option links gan_frame (gan/frame)"
  "target fault_source links or compiles gan/frame/src/Rules.c"
  "target fault_objects links gan_frame_objects (gan/frame)"
  "target fault_include_dir adds the include directory gan/frame/include"
  "target fault_test_support links qe_test_support (.)"
  "target pov_app links qe_outbox (tixsrv/outbox): pov_app -> qe_pov -> qe_outbox"
  "<build>/platform/faults/Template.c: includes \"${tree}/gan/frame/include/gan/frame/Rules.h\", which is ${frame}"
  "target fault_linked_source links or compiles gan/frame/src/Rules.c"
  "target fault_imported links fault_imported_frame, imported by platform/faults/CMakeLists.txt"
  "target fault_imported_ours links gan_frame_imported, imported by gan/frame/CMakeLists.txt")

# ---- symbols ---------------------------------------------------------------
function(check_libraries what)
  set(list "leaf ${LOGTEXT}\nours ${OURS}\n")
  foreach(lib IN LISTS ARGN)
    string(APPEND list "platform ${lib}\n")
  endforeach()
  file(WRITE ${WORK}/libraries.txt "${list}")
  execute_process(COMMAND ${QE_SOURCE_DIR}/cmake/CheckPlatformSymbols.sh ${WORK}/libraries.txt ${BUILD_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(check_rc ${rc} PARENT_SCOPE)
  set(check_text "${out}${err}" PARENT_SCOPE)
endfunction()
get_filename_component(ours_name ${OURS} NAME)
get_filename_component(needs_name ${NEEDS} NAME)
get_filename_component(carries_name ${CARRIES} NAME)
get_filename_component(loads_name ${LOADS} NAME)

check_libraries("packages and the leaf" ${PLATFORM} ${USES_LOGTEXT})
qe_expect("symbols: packages and the leaf" PASS ${check_rc} "${check_text}")
check_libraries("a symbol of ours" ${PLATFORM} ${NEEDS})
qe_expect("symbols: a symbol of ours" FAIL ${check_rc} "${check_text}"
       "${needs_name} needs qe::outbox::Flush(int), which ${ours_name} defines")
check_libraries("our code carried" ${PLATFORM} ${CARRIES})
qe_expect("symbols: our code carried" FAIL ${check_rc} "${check_text}"
       "${carries_name} defines qe::outbox::Flush(int), as ${ours_name} does: it carries our code")
check_libraries("a library of ours loaded" ${PLATFORM} ${LOADS})
qe_expect("symbols: a library of ours loaded" FAIL ${check_rc} "${check_text}"
       "${loads_name} loads " "${ours_name}, a library of our own"
       "${loads_name} needs qe::outbox::Flush(int), which ${ours_name} defines")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "The layer checks found every fault put in, and passed without one")
