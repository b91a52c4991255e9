# One static library per source folder, each naming the folders it may use:
#
#   mhaven_layer(<folder> [DEPENDS <folder>...] [LINK <target>...])
#   ...
#   mhaven_layers_finish(<sources under src/ that belong to no folder library>...)
#
# makes mhaven_<folder> (slashes become underscores) from src/<folder>/*.cpp. The folder's
# headers are reachable only through a small tree in the build directory that holds nothing but
# a link to that folder, and a library sees the trees of itself and of the folders it depends
# on, directly or through another folder. Every other folder's headers are replaced, for that
# library, by headers that stop the compiler with the reason, so an include that runs up the
# layers fails the build at that line (and cannot fall through to a system header of the same
# name, as "node/node.h" would). A new folder needs its own mhaven_layer line; a new dependency
# on a lower folder goes into DEPENDS.
set(MHAVEN_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)
set_property(GLOBAL PROPERTY MHAVEN_LAYER_FOLDERS "")
set_property(GLOBAL PROPERTY MHAVEN_LAYER_TARGETS "")
set_property(GLOBAL PROPERTY MHAVEN_LAYER_SOURCES "")

function(mhaven_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;LINK")
  string(REPLACE "/" "_" name ${folder})
  set(target mhaven_${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "mhaven_layer(${folder}): src/${folder} holds no .cpp file")
  endif()

  # layers/<name>/<folder> -> src/<folder>, so "<folder>/x.h" resolves and nothing else does.
  set(view ${MHAVEN_LAYERS_DIR}/${name})
  get_filename_component(parent ${view}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)

  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${view})
  set(visible ${folder})
  foreach(dep ${arg_DEPENDS})
    string(REPLACE "/" "_" depname ${dep})
    if(NOT TARGET mhaven_${depname})
      message(FATAL_ERROR "mhaven_layer(${folder}): ${dep} must be declared before the folders that use it")
    endif()
    target_link_libraries(${target} PUBLIC mhaven_${depname})
    get_property(depVisible GLOBAL PROPERTY MHAVEN_LAYER_VISIBLE_${depname})
    list(APPEND visible ${depVisible})
  endforeach()
  if(arg_LINK)
    target_link_libraries(${target} PUBLIC ${arg_LINK})
  endif()
  list(REMOVE_DUPLICATES visible)

  set_property(GLOBAL PROPERTY MHAVEN_LAYER_VISIBLE_${name} ${visible})
  set_property(GLOBAL APPEND PROPERTY MHAVEN_LAYER_FOLDERS ${folder})
  set_property(GLOBAL APPEND PROPERTY MHAVEN_LAYER_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY MHAVEN_LAYER_SOURCES ${srcs})
endfunction()

function(mhaven_layers_finish)
  get_property(folders GLOBAL PROPERTY MHAVEN_LAYER_FOLDERS)

  # For each library, a stand-in for every header it must not use.
  foreach(folder ${folders})
    string(REPLACE "/" "_" name ${folder})
    get_property(visible GLOBAL PROPERTY MHAVEN_LAYER_VISIBLE_${name})
    list(JOIN visible ", " visibleText)
    set(hidden ${MHAVEN_LAYERS_DIR}/${name}.hidden)
    file(REMOVE_RECURSE ${hidden})
    foreach(other ${folders})
      if(other IN_LIST visible)
        continue()
      endif()
      file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${other}/*.h)
      foreach(header ${headers})
        get_filename_component(file ${header} NAME)
        file(WRITE ${hidden}/${other}/${file}
             "#error \"${other}/${file}: ${folder} may use only ${visibleText}; an include up "
             "the layers, or a lower folder missing from its mhaven_layer line in CMakeLists.txt\"\n")
      endforeach()
    endforeach()
    if(EXISTS ${hidden})
      target_include_directories(mhaven_${name} PRIVATE ${hidden})
    endif()
  endforeach()

  # Every source under src/ belongs to a declared folder or is named here; one that did not
  # would be left out of the build and show up only as an undefined symbol at link time.
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  get_property(claimed GLOBAL PROPERTY MHAVEN_LAYER_SOURCES)
  list(REMOVE_ITEM all ${claimed} ${ARGN})
  if(all)
    list(TRANSFORM all REPLACE "^${CMAKE_SOURCE_DIR}/" "")
    message(FATAL_ERROR "These sources are in no folder library (add an mhaven_layer line in "
                        "CMakeLists.txt): ${all}")
  endif()
endfunction()
