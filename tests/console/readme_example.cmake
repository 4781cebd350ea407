# Runs the console example of the README as it stands: the indented block after the
# "console example" marker. Its first line is the command line (the program's path is
# replaced by the one built here, the options are kept), the other lines are typed on
# standard input. It must exit with 0, print no error and show the login and the contact.
file(STRINGS "${README}" lines)
set(state search)
set(commandLine "")
set(input "")
foreach(line IN LISTS lines)
  if(state STREQUAL "search")
    if(line MATCHES "<!-- console example")
      set(state block)
    endif()
  elseif(state STREQUAL "block")
    if(line MATCHES "^    (.*)$")
      if(commandLine STREQUAL "")
        set(commandLine "${CMAKE_MATCH_1}")
      else()
        string(APPEND input "${CMAKE_MATCH_1}\n")
      endif()
    elseif(NOT commandLine STREQUAL "")
      break()
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "README: text between the marker and the example: ${line}")
    endif()
  endif()
endforeach()
if(commandLine STREQUAL "" OR input STREQUAL "")
  message(FATAL_ERROR "README: no console example after the marker")
endif()
separate_arguments(arguments UNIX_COMMAND "${commandLine}")
list(POP_FRONT arguments program)
if(NOT program MATCHES "plover-console$")
  message(FATAL_ERROR "README: the example does not start plover-console: ${commandLine}")
endif()

file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/input.txt" "${input}")
execute_process(COMMAND "${CONSOLE}" ${arguments}
                INPUT_FILE "${WORK}/input.txt"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 60)
file(WRITE "${WORK}/output.txt" "${out}")
message(STATUS "README example: ${commandLine}\n${input}--- output:\n${out}--- errors:\n${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the README example exited with ${status}")
endif()
if(err MATCHES "error:")
  message(FATAL_ERROR "the README example printed an error")
endif()
foreach(expected
        "HM_OWN_STATUS_CHANGED online \"Jestem\""
        "contact 1 uid=7654321 net=10 flags=0 name=\"Alicja Kowalska\" status=0x0 \\(offline\\)"
        "-> HM_END")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the README example's output lacks: ${expected}")
  endif()
endforeach()
