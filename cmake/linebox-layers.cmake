# SPDX-License-Identifier: MIT
# Include folders by layer. Each layer's folder in the build tree holds a link to that layer's
# source folder and nothing else, so "decode/x.h" is found only by targets that link the decode
# layer: an include against the layer order (top CMakeLists.txt) does not compile.
set(LINEBOX_LAYER_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/layer-include)

# linebox_layer_include(target folder [PATH path] [INTERFACE]): target (and what links it) may
# include folder/... ; path is what the link points at (the source folder by default).
function(linebox_layer_include target folder)
  cmake_parse_arguments(_layer "INTERFACE" "PATH;NAME" "" ${ARGN})
  if(NOT _layer_PATH)
    set(_layer_PATH ${PROJECT_SOURCE_DIR}/${folder})
  endif()
  if(NOT _layer_NAME)
    set(_layer_NAME ${folder})
  endif()
  set(_root ${LINEBOX_LAYER_INCLUDE_ROOT}/${_layer_NAME})
  get_filename_component(_link ${_root}/${folder} ABSOLUTE)
  get_filename_component(_link_parent ${_link} DIRECTORY)
  file(MAKE_DIRECTORY ${_link_parent})
  if(NOT EXISTS ${_link})
    file(CREATE_LINK ${_layer_PATH} ${_link} SYMBOLIC)
  endif()
  if(_layer_INTERFACE)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${_root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_root}>)
  endif()
endfunction()

# linebox_layer(name folder sources... [DEPENDS layers...]): a layer of the core as a static
# library, with its include folder and the layers it stands on.
function(linebox_layer name folder)
  cmake_parse_arguments(_layer "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${_layer_SOURCES})
  target_link_libraries(${name} PUBLIC ${_layer_DEPENDS})
  linebox_layer_include(${name} ${folder})
endfunction()

# linebox_backend(name parts...): what a program links to run on a backend: the objects of its
# parts (object libraries), all of them, as the core reaches them only through the platform.
function(linebox_backend name)
  add_library(${name} INTERFACE)
  foreach(_part ${ARGN})
    target_sources(${name} INTERFACE $<TARGET_OBJECTS:${_part}>)
    target_link_libraries(${name} INTERFACE ${_part})
  endforeach()
endfunction()
