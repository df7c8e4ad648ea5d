# Helpers shared by every directory of the project.

# Each source file knows its unit name: its path below the project root
# without the extension (for example "yal/os/thread-posix"). Soft
# assertions print it.
function(kv_set_source_units)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "\\.[^./]*$" "" unit "${rel}")
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS "KV_SOURCE_UNIT=\"${unit}\"")
  endforeach()
endfunction()

# kv_library(<target> [EXCLUDE file...] [DEPS target...])
# A static library of every .cpp file in the calling directory.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex IN LISTS KV_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  add_library(${name} STATIC ${srcs})
  kv_set_source_units(${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${KV_DEPS})
  set_property(GLOBAL APPEND PROPERTY KV_LIBRARIES ${name})
endfunction()

# kv_program(<target> <source> DEPS target...)
function(kv_program name source)
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  kv_set_source_units("${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  target_link_libraries(${name} PRIVATE ${KV_DEPS})
endfunction()
