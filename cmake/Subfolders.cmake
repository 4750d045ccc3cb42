# add_subfolders([EXCEPT name...]): adds every folder below the current one
# that has a CMakeLists.txt, in name order, so that a new area needs no edit
# of its parent.
function(add_subfolders)
  cmake_parse_arguments(S "" "" "EXCEPT" ${ARGN})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME)
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt AND NOT name IN_LIST S_EXCEPT)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
