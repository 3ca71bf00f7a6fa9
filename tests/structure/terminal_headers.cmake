# The Terminal's public headers declare the models they hand out instead of
# including them: no header they reach (following quoted includes) is one
# of the kernel model, the driver, the emulated CPU, the SoC as a whole or
# the board as a whole. Fails with the offending includes.
#
#   cmake -DSOURCE_DIR=<repository> -P terminal_headers.cmake
set(public_headers
  terminal.h process.h reader.h sim_time.h log_line.h kernel_faults.h dev_node.h module_tags.h
  diagnostics.h)
set(forbidden "^(kernel/|platform/|cpu/|soc/s3c2410\\.h$|board/board\\.h$)")
set(bad "")
set(todo ${public_headers})
set(seen "")
while(todo)
  list(POP_FRONT todo h)
  list(FIND seen "${h}" i)
  if(i GREATER_EQUAL 0)
    continue()
  endif()
  list(APPEND seen "${h}")
  set(f ${SOURCE_DIR}/sim/${h})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "no header sim/${h}")
  endif()
  get_filename_component(dir "${h}" DIRECTORY)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(l ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${l}")
    # As the compiler finds it: beside the including header, else under sim/.
    if(dir AND EXISTS ${SOURCE_DIR}/sim/${dir}/${inc})
      set(inc "${dir}/${inc}")
    endif()
    if(inc MATCHES "${forbidden}")
      string(APPEND bad "sim/${h}: includes ${inc}\n")
    elseif(EXISTS ${SOURCE_DIR}/sim/${inc})
      list(APPEND todo "${inc}")
    endif()
  endforeach()
endwhile()
if(bad)
  message(FATAL_ERROR "the Terminal's public headers must not reach the models' headers:\n${bad}")
endif()
list(LENGTH seen n)
message(STATUS "the Terminal's public headers reach ${n} headers, none of the models'")
