# kfw_headers(<target> <path>): makes <path> of the source tree, a directory or a
# single header, reachable as #include "<path>/..." (or "<path>") for <target> and
# for the targets that link it, and for no other. Each path is seen through a
# directory of the build tree that holds nothing but a link to it, so a library sees
# the headers of its own directory and of the libraries it links, and a lower layer
# that includes a higher one does not compile ("No such file or directory"). The
# layers themselves are checked by the test `layering` (cmake/check-layers.cmake).
function(kfw_headers target path)
  string(MAKE_C_IDENTIFIER "${path}" view)
  set(dir ${CMAKE_BINARY_DIR}/headers/${view})
  set(link ${dir}/${path})
  set(points_at "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} points_at)
  endif()
  if(NOT points_at STREQUAL "${CMAKE_SOURCE_DIR}/${path}")
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(REMOVE ${link})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${link} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()
