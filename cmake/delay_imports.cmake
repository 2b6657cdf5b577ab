# Late loading of the panel's system libraries, so that the service role never loads
# them (GNU ld has no /DELAYLOAD).
#
# kfw_delay_import_libs(<target> <dll>...): an interface target that links, for each
# named DLL (user32, ...), a delay-import library made at build time by `dlltool -y`
# from the functions MinGW's import library lib<dll>.a exports
# (cmake/delay-import-lib.cmake). A call into such a function goes through a thunk that
# loads the DLL on first use (the runtime's __delayLoadHelper2, in libmingwex) and then
# jumps straight to it. Whoever links the target must list it before MinGW's own
# lib<dll>.a, which GCC adds to every link (-luser32, -lgdi32, -lshell32, ...): the
# first library that defines a symbol wins. The thunks dlltool 2.40 makes keep the four
# integer argument registers across the load, not xmm0-xmm3: a function whose first
# four arguments include a floating-point one (gdi32's SetMiterLimit, for one) must not
# be called through them; none of the panel's calls is such.
#
# kfw_delay_directory(<target>): after each link of the executable <target>, points its
# delay-import directory at its delay-load descriptors (cmake/delay_directory.py),
# which GNU ld leaves empty. It reads the symbol table, so call it before
# kfw_split_debug. The table's empty end (kfwDelayDescriptorsEnd, in
# gui/delay_load_win.cpp, which <target> compiles) is referred to by nothing, so the
# link is told to keep it (and to fail without it): --gc-sections drops every section
# that nothing reaches.
find_program(KFW_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(kfw_delay_import_libs target)
  set(dir ${CMAKE_BINARY_DIR}/delay-import)
  set(libs "")
  foreach(dll ${ARGN})
    find_library(KFW_IMPORT_LIB_${dll} NAMES lib${dll}.a REQUIRED)
    set(out ${dir}/lib${dll}_delay.a)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
              -DLIB=${KFW_IMPORT_LIB_${dll}} -DDEF=${dir}/${dll}.def -DOUT=${out}
              -P ${CMAKE_SOURCE_DIR}/cmake/delay-import-lib.cmake
      DEPENDS ${KFW_IMPORT_LIB_${dll}} ${CMAKE_SOURCE_DIR}/cmake/delay-import-lib.cmake
      WORKING_DIRECTORY ${dir}
      COMMENT "Delay-import library for ${dll}"
      VERBATIM)
    list(APPEND libs ${out})
  endforeach()
  file(MAKE_DIRECTORY ${dir})
  add_custom_target(${target}_libs DEPENDS ${libs})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${libs})
  add_dependencies(${target} ${target}_libs)
endfunction()

function(kfw_delay_directory target)
  target_link_options(${target} PRIVATE -Wl,--require-defined=kfwDelayDescriptorsEnd)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${KFW_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/delay_directory.py --nm ${CMAKE_NM}
            $<TARGET_FILE:${target}>
    COMMENT "Delay-import directory of ${target}"
    VERBATIM)
endfunction()
