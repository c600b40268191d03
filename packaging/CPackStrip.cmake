# Run by cpack on the staged files before it packs them: strips the programs
# and the relay's window module the way Debian's dh_strip does (a program
# whole, a shared object down to what linking to it needs), each in the
# staged tree of its package.
set(programs server/usr/lib/lanchat/Server client/usr/lib/lanchat/Client)
set(modules client/usr/lib/lanchat/modules/ServerWindow.so)
foreach(kind programs modules)
  set(how --strip-all)
  if(kind STREQUAL modules)
    set(how --strip-unneeded)
  endif()
  foreach(file IN LISTS ${kind})
    set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${file})
    if(NOT EXISTS ${staged})
      message(FATAL_ERROR "nothing to strip at ${staged}")
    endif()
    execute_process(COMMAND ${CPACK_LANCHAT_STRIP} ${how} --remove-section=.comment --remove-section=.note ${staged}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
