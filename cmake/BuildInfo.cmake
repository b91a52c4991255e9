# Version, build time and commit are stamped when the program is built, not when the build system
# is generated: an incremental build after new commits must report them.
#
#   mhaven_build_info(<name> DEPENDS <targets or files>...)
#
# makes the static library <name> that defines kVersion, kBuildTime and kCommit
# (src/common/build_info.h). Its one small source is stamped again when a DEPENDS target is
# rebuilt, a DEPENDS file changes, or the checkout's commit moves; otherwise a build leaves it,
# and every link that uses it, alone. Checking the commit costs one git call per build.
set(_MHAVEN_BUILD_INFO_DIR ${CMAKE_CURRENT_LIST_DIR})

function(mhaven_build_info name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(head ${gen}/${name}_commit.txt)
  set(cpp ${gen}/${name}.cpp)
  find_program(GIT_PROGRAM git)
  # Runs at every build; the commit file is rewritten only when the commit differs, and Ninja
  # then sees an unchanged byproduct and stamps nothing.
  add_custom_target(${name}_commit
    COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_PROGRAM} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${head}
            -P ${_MHAVEN_BUILD_INFO_DIR}/StampCommit.cmake
    BYPRODUCTS ${head}
    VERBATIM)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DCOMMIT_FILE=${head} -DTEMPLATE=${_MHAVEN_BUILD_INFO_DIR}/build_info.cpp.in
            -DOUT=${cpp} -P ${_MHAVEN_BUILD_INFO_DIR}/StampBuildInfo.cmake
    DEPENDS ${head} ${arg_DEPENDS} ${_MHAVEN_BUILD_INFO_DIR}/build_info.cpp.in
            ${_MHAVEN_BUILD_INFO_DIR}/StampBuildInfo.cmake
    VERBATIM)
  add_library(${name} STATIC ${cpp})
  add_dependencies(${name} ${name}_commit)
  target_include_directories(${name} PRIVATE ${_MHAVEN_BUILD_INFO_DIR}/../src)
endfunction()
