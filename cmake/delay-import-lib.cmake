cmake_minimum_required(VERSION 3.25)
# Writes a delay-import library for the DLL behind the MinGW import library LIB: every
# function that LIB exports (a symbol with both its __imp_ pointer and its code thunk;
# data exports, which cannot be loaded late, are left out) goes into DEF, and
# `dlltool -y` makes OUT from it. The DLL's name is the one LIB names.
#   cmake -DNM=... -DDLLTOOL=... -DLIB=libuser32.a -DDEF=user32.def -DOUT=libuser32_delay.a
#         -P delay-import-lib.cmake
foreach(v NM DLLTOOL LIB DEF OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "delay-import-lib: ${v} is not set")
  endif()
endforeach()

execute_process(COMMAND ${DLLTOOL} --identify ${LIB} OUTPUT_VARIABLE dll RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR dll STREQUAL "" OR dll MATCHES "[ \n]")
  message(FATAL_ERROR "delay-import-lib: ${LIB} does not name one DLL (${dll})")
endif()

execute_process(COMMAND ${NM} ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: ${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ I __imp_[^\n]+" pointers "${symbols}")
string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" thunks "${symbols}")
set(code "")
foreach(t ${thunks})
  string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${t}")
  list(APPEND code "${name}")
endforeach()
set(exports "")
foreach(p ${pointers})
  string(REGEX REPLACE "^[0-9a-f]+ I __imp_" "" name "${p}")
  if(name IN_LIST code)
    string(APPEND exports "  ${name}\n")
  endif()
endforeach()
if(exports STREQUAL "")
  message(FATAL_ERROR "delay-import-lib: no function exports found in ${LIB}")
endif()

file(WRITE ${DEF} "LIBRARY ${dll}\nEXPORTS\n${exports}")
file(REMOVE ${OUT})
execute_process(COMMAND ${DLLTOOL} -m i386:x86-64 -d ${DEF} -y ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${OUT})
  message(FATAL_ERROR "delay-import-lib: dlltool could not make ${OUT}")
endif()
