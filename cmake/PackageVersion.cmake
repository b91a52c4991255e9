# The Debian package's version comes from the checkout, never from the clock, so two builds of
# the same commit make packages of the same version and a newer commit sorts after an older one:
#
#   tag v1.2 on the commit               1.2
#   7 commits after tag v1.2             1.2+7.gabc1234
#   no tag yet, 91 commits in history    0+91.gabc1234
#   uncommitted changes                  the above followed by .dirty
#   not a git checkout                   0+unknown
#
# ("+" sorts before ".", so 1.2+7.gabc1234 < 1.2.1, and 0+91.g... < 0.1.) The program's own
# version line keeps its build-time stamp; the package names the commit it was built from.
#
# Sets MHAVEN_PACKAGE_VERSION, MHAVEN_PACKAGE_COMMIT (short commit or "unknown") and
# MHAVEN_PACKAGE_DATE (the commit's date in the form a Debian changelog wants).
function(mhaven_package_version)
  set(version "0+unknown")
  set(commit "unknown")
  set(date "Thu, 01 Jan 1970 00:00:00 +0000")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(GIT_PROGRAM AND rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit ${out})
    execute_process(COMMAND ${GIT_PROGRAM} log -1 --format=%aD HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_PROGRAM} describe --tags --long --abbrev=7 --match "v[0-9]*" HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND described MATCHES "^v([0-9][0-9A-Za-z.+~]*)-([0-9]+)-g([0-9a-f]+)$")
      if(CMAKE_MATCH_2 EQUAL 0)
        set(version ${CMAKE_MATCH_1})
      else()
        set(version "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
      endif()
    else()
      execute_process(COMMAND ${GIT_PROGRAM} rev-list --count HEAD
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(version "0+${count}.g${commit}")
    endif()
    # Build directories and ignored files do not count; edits to tracked files do.
    execute_process(COMMAND ${GIT_PROGRAM} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      string(APPEND version ".dirty")
    endif()
  endif()
  set(MHAVEN_PACKAGE_VERSION ${version} PARENT_SCOPE)
  set(MHAVEN_PACKAGE_COMMIT ${commit} PARENT_SCOPE)
  set(MHAVEN_PACKAGE_DATE ${date} PARENT_SCOPE)
endfunction()
