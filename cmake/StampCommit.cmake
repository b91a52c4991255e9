# cmake -DGIT=<git or empty> -DSOURCE_DIR=<checkout> -DOUT=<file> -P StampCommit.cmake
# Writes the checkout's short commit ("unknown" outside a git checkout) to OUT, only when it
# differs from what OUT holds, so that an unchanged commit leaves OUT's time stamp alone.
set(commit "unknown")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
  endif()
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL "${commit}\n")
  file(WRITE ${OUT} "${commit}\n")
endif()
