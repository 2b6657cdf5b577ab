# kfw_split_debug(target): after each link, moves the executable's debug
# information and symbol table into <name>.debug beside it and leaves the
# executable stripped, with a .gnu_debuglink section that names that file (gdb and
# objdump find the symbols through it).
function(kfw_split_debug target)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "kfw_split_debug: objcopy and strip are needed for ${target}")
  endif()
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    # Run in the executable's folder: the link records the debug file's name only,
    # and objcopy reads the file from the current folder to put its CRC in the link.
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping ${target}, debug information in $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
