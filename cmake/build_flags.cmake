# kfw_build_flags: the compile and link flags every target of this tree builds with.
# Each target links it (PRIVATE for libraries; a static library hands its link options
# on to the executables that link it).

add_library(kfw_build_flags INTERFACE)

target_compile_options(kfw_build_flags INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 reports false -Wrestrict positives inside libstdc++'s string concatenation
# at -O2 and above (GCC bug 105651).
target_compile_options(kfw_build_flags INTERFACE -Wno-restrict)

if(WIN32)
  target_compile_definitions(kfw_build_flags INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                       _WIN32_WINNT=0x0A00)
  # Static runtime: the executable needs no DLL beyond Windows' own.
  target_link_options(kfw_build_flags INTERFACE -static -static-libgcc -static-libstdc++)
elseif(KFW_SANITIZE STREQUAL "address")
  target_compile_options(kfw_build_flags INTERFACE -fsanitize=address,undefined
                                                   -fno-sanitize-recover=undefined
                                                   -fno-omit-frame-pointer)
  target_link_options(kfw_build_flags INTERFACE -fsanitize=address,undefined)
elseif(KFW_SANITIZE STREQUAL "thread")
  target_compile_options(kfw_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kfw_build_flags INTERFACE -fsanitize=thread)
endif()
