# The client installed into a prefix of its own, with the installed-tree test
# program beside it (a component a plain install leaves out), and that program run
# from there: its tool calls find their helpers as the installed client does.
#
#   cmake -DBUILD=<build folder> -DWORK=<folder for the tree> -DPROGRAM=<bin/program> -P installed_tree.cmake
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
foreach(component "" qv_installed_test)
  set(args --install "${BUILD}" --prefix "${prefix}")
  if(component)
    list(APPEND args --component ${component})
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake ${args} failed (${rc}):\n${out}")
  endif()
endforeach()
execute_process(COMMAND "${prefix}/${PROGRAM}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed tree's test failed (${rc}); the tree is kept in ${WORK}")
endif()
file(REMOVE_RECURSE "${WORK}")
