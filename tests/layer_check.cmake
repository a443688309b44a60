# Compiles one-line units against a layer's include directories. An include of an upper
# layer's header must fail for want of the header; an include of the layer's own or a lower
# layer's header must compile, so that the check fails when the include trees stop being what
# the build relies on.
# ctest runs: cmake -DCXX=<compiler> -DWORK_DIR=<dir> -DCASES=<dirs>|<header>|<found or refused>;...
#   -P layer_check.cmake      (<dirs>: include directories separated by commas)
foreach(case IN LISTS CASES)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 dirs)
  list(GET parts 1 header)
  list(GET parts 2 expect)
  string(REPLACE "," ";" dirs "${dirs}")
  set(flags "")
  foreach(dir IN LISTS dirs)
    list(APPEND flags "-I${dir}")
  endforeach()
  file(WRITE ${WORK_DIR}/layer_probe.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${WORK_DIR}/layer_probe.cpp
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(expect STREQUAL "refused")
    if(result EQUAL 0 OR NOT errors MATCHES "No such file")
      message(FATAL_ERROR "${header} against ${dirs}: an upward include is not refused\n${errors}")
    endif()
  elseif(NOT result EQUAL 0)
    message(FATAL_ERROR "${header} does not compile against ${dirs}\n${errors}")
  endif()
  message(STATUS "${header} against ${dirs}: ${expect}")
endforeach()
