# Script (cmake -P) that writes one manual page and its gzip -9n copy for the package:
#   cmake -DTEMPLATE=PAGE.in -DREADME=README.md -DOUT=PAGE -DVERSION=V -DDATE=D
#         [-DUSAGE_COMMAND="program;-h"] -P cmake/manpage.cmake
# USAGE_COMMAND is run for the option list of a page whose template has "@USAGE@" (see
# deploy/man/manpage.awk); its standard output and error both count.
foreach(var TEMPLATE README OUT VERSION DATE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(here ${CMAKE_SCRIPT_MODE_FILE} DIRECTORY)
set(inputs ${README} ${TEMPLATE})
if(DEFINED USAGE_COMMAND)
  execute_process(COMMAND ${USAGE_COMMAND} OUTPUT_FILE ${OUT}.usage ERROR_FILE ${OUT}.usage
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "manpage.cmake: ${USAGE_COMMAND} ended with ${rc}")
  endif()
  list(APPEND inputs ${OUT}.usage)
endif()
execute_process(COMMAND awk -v version=${VERSION} -v date=${DATE} -f ${here}/../deploy/man/manpage.awk ${inputs}
                OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "manpage.cmake: the page ${OUT} could not be made from ${TEMPLATE} and ${README}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
# -n: no name or time stamp in the compressed file, so that the same page gives the same bytes.
execute_process(COMMAND gzip -9n -c ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: gzip ${OUT}")
endif()
