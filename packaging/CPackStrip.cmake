# Run by cpack on the staged files before it packs them: strips the programs
# the way Debian's dh_strip does.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/lanchat/*")
if(NOT programs)
  message(FATAL_ERROR "no programs to strip in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/lanchat")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_LANCHAT_STRIP} --remove-section=.comment --remove-section=.note ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
