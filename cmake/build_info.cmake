# Writes the build's own facts (src/core/build_info.cpp.in) into OUT, at every build:
# the build number shown beside the version is the one the release build gives
# (NUMBER), else the number of commits of the source tree at its current commit,
# else (a shallow clone, whose count would be wrong) that commit's short name,
# else "dev". The file is rewritten only when it changes, so a build at the same
# commit compiles nothing again.
#   cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUT=... [-DNUMBER=...] [-DGIT=...] -P build_info.cmake
set(shown "${NUMBER}")
set(commit "")
if(shown STREQUAL "")
  if(NOT GIT)
    find_program(GIT git)
  endif()
  if(GIT)
    execute_process(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND head MATCHES "^[0-9a-f]+$")
      execute_process(COMMAND "${GIT}" rev-parse --is-shallow-repository WORKING_DIRECTORY "${SOURCE_DIR}"
                      OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(shallow STREQUAL "false")
        execute_process(COMMAND "${GIT}" rev-list --count ${head} WORKING_DIRECTORY "${SOURCE_DIR}"
                        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed AND count MATCHES "^[0-9]+$")
          set(shown "${count}")
          set(commit "${head}")
        endif()
      else()
        string(SUBSTRING "${head}" 0 7 shown)
        set(commit "${head}")
      endif()
    endif()
  endif()
endif()
if(shown STREQUAL "")
  set(shown "dev")
endif()
set(QV_BUILD_SHOWN "${shown}")
set(QV_BUILD_COMMIT "${commit}")
set(PROJECT_SOURCE_DIR "${SOURCE_DIR}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
