cmake_minimum_required(VERSION 3.25)
# Fails when a file of the source tree includes a header of a layer above its own, or
# of another directory on its own floor. Run as a test:
#   cmake -DROOT=<source tree> -P cmake/check-layers.cmake
# It reads every .h, .cpp and .inc file, also those a build for this platform does not
# compile (the _win files in a native build, the fuzz targets).
#
# The floors, lowest first. A directory's files include headers of their own
# directory and of the floors below; the directories on one floor do not include
# each other. `entry` is the entry point, the files at the root of the tree.
set(floors
    "common"
    "fsnotify upload"
    "config watcher"
    "service"
    "gui"
    "entry"
    "packaging tests"
    "bench fuzz")

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check-layers.cmake")
endif()

set(floor 0)
foreach(names ${floors})
  string(REPLACE " " ";" names "${names}")
  foreach(layer ${names})
    set(floor_of_${layer} ${floor})
  endforeach()
  math(EXPR floor "${floor} + 1")
endforeach()

# What may be included from `layer`, for the messages.
function(allowed_from layer out)
  set(list ${layer})
  foreach(names ${floors})
    string(REPLACE " " ";" names "${names}")
    foreach(other ${names})
      if(floor_of_${other} LESS floor_of_${layer})
        list(APPEND list ${other})
      endif()
    endforeach()
  endforeach()
  list(SORT list)
  string(REPLACE ";" ", " list "${list}")
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

# The files: those at the root and those in its directories, but not in build trees
# or hidden directories.
file(GLOB files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
file(GLOB entries RELATIVE ${ROOT} ${ROOT}/*)
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry STREQUAL "build" AND NOT entry MATCHES "^\\.")
    file(GLOB_RECURSE more RELATIVE ${ROOT} ${ROOT}/${entry}/*.h ${ROOT}/${entry}/*.cpp
         ${ROOT}/${entry}/*.inc)
    list(APPEND files ${more})
  endif()
endforeach()

set(faults "")
set(checked 0)
foreach(file ${files})
  if(file MATCHES "/")
    string(REGEX REPLACE "/.*" "" layer "${file}")
  else()
    set(layer entry)
  endif()
  get_filename_component(here ${file} DIRECTORY)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" name "${line}")
    # The layer the included file lies in: its first directory; a bare name next to
    # the including file is of that file's layer, one at the root is the entry point.
    if(name MATCHES "/")
      string(REGEX REPLACE "/.*" "" target "${name}")
      if(NOT IS_DIRECTORY ${ROOT}/${target} OR NOT EXISTS ${ROOT}/${name})
        continue()  # not a file of this tree
      endif()
    elseif(here AND EXISTS ${ROOT}/${here}/${name})
      set(target ${layer})
    elseif(EXISTS ${ROOT}/${name})
      set(target entry)
    else()
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    if(target STREQUAL layer)
      continue()
    endif()
    if(NOT DEFINED floor_of_${layer})
      list(APPEND faults "${file} includes \"${name}\", but ${layer}/ has no floor in cmake/check-layers.cmake")
    elseif(NOT DEFINED floor_of_${target})
      list(APPEND faults "${file} includes \"${name}\", but ${target}/ has no floor in cmake/check-layers.cmake")
    elseif(NOT floor_of_${target} LESS floor_of_${layer})
      allowed_from(${layer} allowed)
      list(APPEND faults "${file} includes \"${name}\" of ${target}, a layer not below ${layer} (which may include ${allowed})")
    endif()
  endforeach()
endforeach()

list(LENGTH files nfiles)
if(faults)
  list(LENGTH faults nfaults)
  foreach(fault ${faults})
    message("layering: ${fault}")
  endforeach()
  message(FATAL_ERROR "layering: ${nfaults} include(s) against the layers")
endif()
message(STATUS "layering: ${checked} includes of ${nfiles} files keep to the layers")
