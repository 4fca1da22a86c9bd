# The platform stand-in (platform/) may depend on nothing of our own code but
# its seams. This module describes the build for the checks that say so
# (CheckPlatformLayer.cmake: sources and links; CheckPlatformSymbols.sh: the
# built libraries) and registers them as CTest tests.
#
# What a platform target or file may use, everything else being refused:
#   - the platform's own targets, files and generated files;
#   - the seams: the header-only targets QE_PLATFORM_SEAMS and their
#     include directories QE_PLATFORM_SEAM_DIRS (the leaf library
#     qe_logtext with them), walked through: what a seam links or includes
#     must be allowed in turn;
#   - test code under platform/ (files in a test/ or fuzz/ directory, and
#     the programs built from them) also the shared test helpers
#     (qe_test_support, test/support/include, the fuzz targets' driver),
#     walked through the same way;
#   - system and package headers and libraries (targets imported by a
#     package's files, anything outside the source and build trees). A
#     target imported by a file of the trees (add_library(... IMPORTED) in
#     a CMakeLists.txt, or a package file written into the build tree) is
#     not a package: it is ours, wherever it points.
include_guard(GLOBAL)

set(QE_PLATFORM_SEAMS qe_pov qe_gan tixsrv qe_logtext)
set(QE_PLATFORM_SEAM_DIRS tixsrv/include pov/include gan/include logtext/include)
set(QE_PLATFORM_TEST_SEAMS qe_test_support)
set(QE_PLATFORM_TEST_SEAM_DIRS test/support/include fuzz/driver)

# Targets imported by the tree's own files. CMake shows an imported target
# only in the directory that made it and below, so each is noted when it is
# made: add_library is wrapped (a macro, so that the file of the function
# that calls it is seen). It is the tree's when the file that calls
# add_library, and the function that does (if any), are files of the trees:
# a package's targets are made by its own files or by CMake's modules
# (pkg_check_modules, called from the tree, makes them in a function of
# its module).
function(qe_layer_note_imported name list_file function_file)
  set(files "${list_file}")
  if(function_file)
    list(APPEND files "${function_file}")
  endif()
  foreach(file IN LISTS files)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${file}" NORMALIZE in_source)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${file}" NORMALIZE in_binary)
    if(NOT in_source AND NOT in_binary)
      return()
    endif()
  endforeach()
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${list_file}" NORMALIZE in_binary)
  if(in_binary)
    file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} "${list_file}")
    set(where "<build>/${where}")
  else()
    file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} "${list_file}")
  endif()
  set_property(GLOBAL APPEND PROPERTY QE_LAYER_IMPORTED "${name}")
  set_property(GLOBAL APPEND PROPERTY QE_LAYER_IMPORTED_BY "${where}")
endfunction()
macro(add_library _qe_layer_name)
  _add_library(${_qe_layer_name} ${ARGN})
  set(_qe_layer_args ${ARGN})
  if("IMPORTED" IN_LIST _qe_layer_args)
    qe_layer_note_imported(${_qe_layer_name} "${CMAKE_CURRENT_LIST_FILE}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  endif()
endmacro()

# qe_collect_below(DIR PROPERTY OUT): the values of a directory property in
# DIR and every directory below it, for example the targets the tree builds
# (BUILDSYSTEM_TARGETS), those it imports (IMPORTED_TARGETS) or its tests
# (TESTS).
function(qe_collect_below dir property out)
  get_property(values DIRECTORY ${dir} PROPERTY ${property})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qe_collect_below(${sub} ${property} more)
    list(APPEND values ${more})
  endforeach()
  set(${out} ${values} PARENT_SCOPE)
endfunction()

# The values of the properties of target `t` that are set, as one list.
function(qe_layer_properties t out)
  set(values "")
  foreach(prop IN LISTS ARGN)
    get_target_property(value ${t} ${prop})
    if(value)
      list(APPEND values ${value})
    endif()
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# A bracket argument that holds `text` whatever it contains.
function(qe_layer_quote text out)
  set(eq "=")
  while(text MATCHES "\\]${eq}\\]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

# qe_write_platform_layer(FILE): the description the checks read, as a CMake
# script: the trees, the seams, every target of the tree with its kind, its
# directory and the raw text of everything through which it can link or
# compile another target's code (link items and options, sources,
# include directories: generator expressions left as written, so that a
# name is found however deeply it is nested), the names of the aliases, and
# the include directories outside the trees (system and packages).
function(qe_write_platform_layer file)
  qe_collect_below(${CMAKE_SOURCE_DIR} BUILDSYSTEM_TARGETS targets)
  qe_collect_below(${CMAKE_SOURCE_DIR} IMPORTED_TARGETS imported)
  qe_layer_quote("${CMAKE_SOURCE_DIR}" q_source)
  qe_layer_quote("${CMAKE_BINARY_DIR}" q_binary)
  set(text "# Written by qe_write_platform_layer (cmake/PlatformLayer.cmake).\n")
  string(APPEND text "set(QE_LAYER_SOURCE_DIR ${q_source})\nset(QE_LAYER_BINARY_DIR ${q_binary})\n")
  string(APPEND text "set(QE_LAYER_SEAM_DIRS ${QE_PLATFORM_SEAM_DIRS})\n")
  string(APPEND text "set(QE_LAYER_TEST_SEAM_DIRS ${QE_PLATFORM_TEST_SEAM_DIRS})\n")
  string(APPEND text "set(QE_LAYER_TARGETS ${targets})\n")

  set(outside_dirs ${CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  set(aliases "")
  set(aliased "")
  get_property(tree_imported GLOBAL PROPERTY QE_LAYER_IMPORTED)
  foreach(t IN LISTS targets imported)
    if(NOT TARGET ${t} OR t IN_LIST tree_imported)
      continue()  # imported in a directory of its own, out of sight here; or ours
    endif()
    qe_layer_properties(${t} dirs INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
    string(REGEX MATCHALL "/[^;<>$,]*" found "${dirs}")
    foreach(d IN LISTS found)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${d}" NORMALIZE in_source)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${d}" NORMALIZE in_binary)
      if(NOT in_source AND NOT in_binary)
        list(APPEND outside_dirs "${d}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES outside_dirs)
  qe_layer_quote("${outside_dirs}" q_outside)
  string(APPEND text "set(QE_LAYER_OUTSIDE_INCLUDE_DIRS ${q_outside})\n")

  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    get_target_property(bin ${t} BINARY_DIR)
    get_target_property(type ${t} TYPE)
    set(kind ours)
    if(rel MATCHES "^platform(/|$)")
      set(kind platform)
    elseif(t IN_LIST QE_PLATFORM_SEAMS)
      set(kind seam)
    elseif(t IN_LIST QE_PLATFORM_TEST_SEAMS)
      set(kind testseam)
    endif()
    set(output_name "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      get_target_property(output_name ${t} OUTPUT_NAME)
      if(NOT output_name)
        set(output_name ${t})
      endif()
    endif()
    # The link and compile inputs, as written.
    qe_layer_properties(${t} links LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INTERFACE_LINK_LIBRARIES_DIRECT
                        LINK_OPTIONS INTERFACE_LINK_OPTIONS LINK_DIRECTORIES INTERFACE_LINK_DIRECTORIES)
    qe_layer_properties(${t} includes INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
                        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
    # Sources: plain entries made absolute (they are files), generator
    # expressions as written ($<TARGET_OBJECTS:...>).
    qe_layer_properties(${t} listed SOURCES INTERFACE_SOURCES)
    set(sources "")
    foreach(s IN LISTS listed)
      if(NOT s MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${s}")
        if(EXISTS "${dir}/${s}")
          set(s "${dir}/${s}")
        else()
          set(s "${bin}/${s}")
        endif()
      endif()
      list(APPEND sources "${s}")
    endforeach()
    # The aliases named in the inputs, resolved now (the names exist only
    # while the build is configured).
    string(REPLACE "::" "@@" scan "${links};${sources}")
    string(REGEX MATCHALL "[^$<>:,; \t\"]+" tokens "${scan}")
    foreach(token IN LISTS tokens)
      string(REPLACE "@@" "::" token "${token}")
      if(TARGET "${token}" AND NOT token IN_LIST aliases)
        get_target_property(real "${token}" ALIASED_TARGET)
        if(real)
          list(APPEND aliases "${token}")
          list(APPEND aliased "${real}")
        endif()
      endif()
    endforeach()
    # Test code: a program built from test files.
    set(is_test FALSE)
    if(type STREQUAL "EXECUTABLE")
      foreach(s IN LISTS sources)
        if(IS_ABSOLUTE "${s}")
          file(RELATIVE_PATH r ${CMAKE_SOURCE_DIR} "${s}")
          if(r MATCHES "(^|/)(test|fuzz)/")
            set(is_test TRUE)
          endif()
        endif()
      endforeach()
    endif()
    foreach(var kind rel type is_test output_name links includes sources)
      qe_layer_quote("${${var}}" quoted)
      string(APPEND text "set(qe_${var}_${t} ${quoted})\n")
    endforeach()
  endforeach()
  qe_layer_quote("${aliases}" q_aliases)
  qe_layer_quote("${aliased}" q_aliased)
  string(APPEND text "set(QE_LAYER_ALIASES ${q_aliases})\nset(QE_LAYER_ALIASED ${q_aliased})\n")
  get_property(tree_imported_by GLOBAL PROPERTY QE_LAYER_IMPORTED_BY)
  qe_layer_quote("${tree_imported}" q_imported)
  qe_layer_quote("${tree_imported_by}" q_imported_by)
  string(APPEND text "set(QE_LAYER_IMPORTED ${q_imported})\nset(QE_LAYER_IMPORTED_BY ${q_imported_by})\n")
  file(WRITE ${file} "${text}")
  # The built library files, known once the build is generated.
  set(files "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(SHARED|STATIC|MODULE)_LIBRARY$")
      get_target_property(dir ${t} SOURCE_DIR)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
      set(kind ours)
      if(rel MATCHES "^platform(/|$)" AND NOT rel MATCHES "(^|/)(test|fuzz)(/|$)")
        set(kind platform)
      elseif(t STREQUAL "qe_logtext")
        set(kind leaf)
      endif()
      string(APPEND files "${kind} $<TARGET_FILE:${t}>\n")
    endif()
  endforeach()
  get_filename_component(name ${file} NAME_WE)
  get_filename_component(where ${file} DIRECTORY)
  file(GENERATE OUTPUT ${where}/${name}-libraries.txt CONTENT "${files}")
endfunction()

# qe_add_platform_layer_test(): the CTest tests of the layer on this tree,
# once every target exists: platform_layer_test (the sources, includes
# followed through the seams, and the links) and platform_symbols_test (the
# built platform libraries need no symbol that only our own code defines).
function(qe_add_platform_layer_test)
  set(layer ${CMAKE_BINARY_DIR}/platform-layer.cmake)
  qe_write_platform_layer(${layer})
  add_test(NAME platform_layer_test
           COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -P ${CMAKE_SOURCE_DIR}/cmake/CheckPlatformLayer.cmake)
  set_tests_properties(platform_layer_test PROPERTIES TIMEOUT 300)
  add_test(NAME platform_symbols_test
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/CheckPlatformSymbols.sh ${CMAKE_BINARY_DIR}/platform-layer-libraries.txt
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(platform_symbols_test PROPERTIES TIMEOUT 300)
endfunction()
