# The program version: the project version, and `git describe` of the source
# tree when it is a git checkout with git at hand.
#
# Included at configure time (for the package), it sets KELVO_GIT_DESCRIBE and
# KELVO_VERSION. Run as a script at build time with -DSOURCE_DIR, -DPROJECT_VERSION,
# -DIN and -DOUT, it writes OUT from the template IN; configure_file leaves OUT
# alone when nothing changed, so an unchanged version rebuilds nothing.

function(kelvo_git_describe source_dir out_var)
  set(describe "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
                    WORKING_DIRECTORY ${source_dir}
                    OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(describe "")
    endif()
  endif()
  set(${out_var} "${describe}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  kelvo_git_describe("${SOURCE_DIR}" KELVO_GIT_DESCRIBE)
  set(KELVO_VERSION "${PROJECT_VERSION}")
  if(KELVO_GIT_DESCRIBE)
    string(APPEND KELVO_VERSION " (${KELVO_GIT_DESCRIBE})")
  endif()
  configure_file("${IN}" "${OUT}" @ONLY)
else()
  kelvo_git_describe("${PROJECT_SOURCE_DIR}" KELVO_GIT_DESCRIBE)
endif()
