# The client installed into a prefix of its own, with the installed-tree test
# program beside it (a component a plain install leaves out), and that program run
# from there: its tool calls find their helpers as the installed client does.
#
#   cmake -DBUILD=<build folder> -DWORK=<folder for the tree> -DPROGRAM=<bin/program>
#         [-DLAYOUT=plain|temp|home|inside|linked] -P installed_tree.cmake
#
# The layout says where the tree lies and which folder the program's tool calls
# take for their workspace (QV_INSTALLED_WORKSPACE; none: one of its own):
#   plain   <WORK>/prefix
#   temp    the same, WORK being a folder in the temporary folder
#   home    <WORK>/home/.local, the home folder the workspace, the client's data
#           and settings in it (~/.local/share, ~/.config)
#   inside  <WORK>/ws/build, the workspace <WORK>/ws
#   linked  <WORK>/prefix, its qv-call-reaper a link to <WORK>/ws/tools/qv-call-reaper,
#           the workspace <WORK>/ws
if(NOT LAYOUT)
  set(LAYOUT plain)
endif()
file(REMOVE_RECURSE "${WORK}")
set(workspace "")
set(env "")
if(LAYOUT STREQUAL "home")
  set(prefix "${WORK}/home/.local")
  set(workspace "${WORK}/home")
  set(env "XDG_DATA_HOME=${WORK}/home/.local/share" "XDG_CONFIG_HOME=${WORK}/home/.config")
elseif(LAYOUT STREQUAL "inside")
  set(prefix "${WORK}/ws/build")
  set(workspace "${WORK}/ws")
else()
  set(prefix "${WORK}/prefix")
  if(LAYOUT STREQUAL "linked")
    set(workspace "${WORK}/ws")
  endif()
endif()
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
if(LAYOUT STREQUAL "linked")
  file(MAKE_DIRECTORY "${workspace}/tools")
  file(RENAME "${prefix}/libexec/quorvane/qv-call-reaper" "${workspace}/tools/qv-call-reaper")
  file(CREATE_LINK "${workspace}/tools/qv-call-reaper" "${prefix}/libexec/quorvane/qv-call-reaper" SYMBOLIC)
endif()
if(workspace)
  file(MAKE_DIRECTORY "${workspace}")
  list(APPEND env "QV_INSTALLED_WORKSPACE=${workspace}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} "${prefix}/${PROGRAM}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed tree's test failed (${rc}); the tree is kept in ${WORK}")
endif()
file(REMOVE_RECURSE "${WORK}")
