# Stamps version, build time and commit into the program. The values are taken when the build
# system is generated; a build outside a git checkout says so in the commit field.
string(TIMESTAMP MHAVEN_VERSION "%Y.%m.%d.%H%M")
string(TIMESTAMP MHAVEN_BUILD_TIME "%Y-%m-%dT%H:%M:%S")
set(MHAVEN_COMMIT "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    set(MHAVEN_COMMIT "${_commit}")
  endif()
endif()
set(MHAVEN_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${MHAVEN_BUILD_INFO_CPP} @ONLY)
