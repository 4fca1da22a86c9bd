# For the test scripts (cmake -P) that run a check, or a configuration, on a
# tree or library with faults put in, and read what it says.
#
# qe_expect(WHAT PASS|FAIL RC OUTPUT [TEXT...]): the run (exit status RC,
# OUTPUT its output) must have passed or failed as said, and its output must
# hold each TEXT (read with the lines that CMake's messages fold joined
# again). What is not so is added to `failures` in the caller's scope.
function(qe_expect what outcome rc output)
  if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
    string(APPEND failures "${what}: failed without a fault:\n${output}\n")
  elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    string(APPEND failures "${what}: passed:\n${output}\n")
  endif()
  string(REGEX REPLACE "\n +" " " flat "${output}")
  foreach(text IN LISTS ARGN)
    string(FIND "${flat}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND failures "${what}: does not say \"${text}\":\n${output}\n")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
