# kfw_build_flags: the compile and link flags every target of this tree builds with.
# Each target links it (PRIVATE for libraries; a static library hands its link options
# on to the executables that link it). Outside code built here (GoogleTest) links
# kfw_platform_flags instead: the same platform, runtime, sanitizers and compiler
# workaround, but none of our warning rules.

add_library(kfw_platform_flags INTERFACE)

# GCC 12 reports false -Wrestrict positives inside libstdc++'s string concatenation
# at -O2 and above (GCC bug 105651), in whatever code concatenates strings.
target_compile_options(kfw_platform_flags INTERFACE -Wno-restrict)

if(WIN32)
  target_compile_definitions(kfw_platform_flags INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                          NOMINMAX _WIN32_WINNT=0x0A00)
  # Static runtime: the executable needs no DLL beyond Windows' own.
  target_link_options(kfw_platform_flags INTERFACE -static -static-libgcc -static-libstdc++)
  # Every function and object in a section of its own, and the link keeps only the
  # sections something reaches. With GNU ld 2.40 that drops data and the functions
  # without unwind information only: its PE linker script keeps every .pdata section,
  # and each function's unwind entry refers to the function.
  target_compile_options(kfw_platform_flags INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(kfw_platform_flags INTERFACE -Wl,--gc-sections)
  # Release code at -O2, not CMake's -O3: -O3's extra inlining and unrolling made the
  # executable 14 % larger (1,109,523 against 967,699 bytes stripped) for a program
  # that spends its time waiting on files, the network and the SCM. Set here, after
  # the cache, so that a configured build tree follows it too.
  set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
elseif(KFW_SANITIZE STREQUAL "address")
  target_compile_options(kfw_platform_flags INTERFACE -fsanitize=address,undefined
                                                      -fno-sanitize-recover=undefined
                                                      -fno-omit-frame-pointer)
  target_link_options(kfw_platform_flags INTERFACE -fsanitize=address,undefined)
elseif(KFW_SANITIZE STREQUAL "thread")
  target_compile_options(kfw_platform_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kfw_platform_flags INTERFACE -fsanitize=thread)
endif()

add_library(kfw_build_flags INTERFACE)
target_link_libraries(kfw_build_flags INTERFACE kfw_platform_flags)

target_compile_options(kfw_build_flags INTERFACE -Wall -Wextra -Wpedantic)

# Warnings as errors in our own code. KFW_WERROR is ON, OFF or auto; auto (the default)
# follows the environment of each configure run: KFW_WERROR=ON or OFF there, else ON
# when CI is true (as CI systems and .ci/run set it). So a CI build fails on any warning,
# and `KFW_WERROR=OFF` (or -DKFW_WERROR=OFF for one build tree) allows an experiment.
set(KFW_WERROR auto CACHE STRING "warnings as errors in this tree's own targets: ON | OFF | auto")
set_property(CACHE KFW_WERROR PROPERTY STRINGS ON OFF auto)
# A switch's value read as on or off; anything else is "".
function(kfw_switch_value out value)
  string(TOLOWER "${value}" v)
  if(v MATCHES "^(1|on|true|yes)$")
    set(${out} ON PARENT_SCOPE)
  elseif(v MATCHES "^(0|off|false|no)$")
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
if(NOT KFW_WERROR STREQUAL "auto")
  kfw_switch_value(kfw_werror "${KFW_WERROR}")
  if(kfw_werror STREQUAL "")
    message(FATAL_ERROR "KFW_WERROR is '${KFW_WERROR}': ON, OFF or auto")
  endif()
elseif(NOT "$ENV{KFW_WERROR}" STREQUAL "")
  kfw_switch_value(kfw_werror "$ENV{KFW_WERROR}")
  if(kfw_werror STREQUAL "")
    message(FATAL_ERROR "the environment's KFW_WERROR is '$ENV{KFW_WERROR}': ON or OFF")
  endif()
else()
  # Any CI value but an explicit "off" means a CI run.
  kfw_switch_value(kfw_werror "$ENV{CI}")
  if(kfw_werror STREQUAL "")
    if("$ENV{CI}" STREQUAL "")
      set(kfw_werror OFF)
    else()
      set(kfw_werror ON)
    endif()
  endif()
endif()
if(kfw_werror)
  target_compile_options(kfw_build_flags INTERFACE -Werror)
endif()
message(STATUS "Warnings as errors in this tree's own targets: ${kfw_werror} (KFW_WERROR=${KFW_WERROR})")
