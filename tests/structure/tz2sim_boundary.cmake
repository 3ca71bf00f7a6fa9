# tz2sim and the Python bindings reach the virtual terminal through the
# Terminal alone: their sources include only their own headers (the
# bindings also tz2sim's) and the terminal's public ones, and never
# take the kernel or SoC models out of a Terminal (those are for the models'
# own tests). Fails with the offending lines.
#
#   cmake -DSOURCE_DIR=<repository> -P tz2sim_boundary.cmake
set(public_headers
  terminal.h process.h reader.h sim_time.h vcd.h log_line.h kernel_faults.h dev_node.h
  module_tags.h diagnostics.h board/board.h board/wiring.h board/wiegand_codec.h
  tz2/tz2_keypad.h
  # not the terminal's: the messages of the `program` statement's preload library
  tz2_preload_protocol.h)
# Each folder, the headers besides the Terminal's public ones its sources may
# include (as written in them): tz2sim its own (in its layers' folders), the
# Python bindings theirs and tz2sim's.
set(folders tools/tz2sim bindings/python)
file(GLOB tz2sim_headers RELATIVE ${SOURCE_DIR}/tools/tz2sim ${SOURCE_DIR}/tools/tz2sim/*/*.h)
list(TRANSFORM tz2sim_headers REPLACE "^[^/]+/" "")
set(bad "")
set(n 0)
foreach(folder ${folders})
  set(dir ${SOURCE_DIR}/${folder})
  file(GLOB_RECURSE sources ${dir}/*.cpp ${dir}/*.h)
  list(LENGTH sources count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no sources under ${dir}")
  endif()
  math(EXPR n "${n} + ${count}")
  foreach(f ${sources})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(l ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" h "${l}")
      get_filename_component(here ${f} DIRECTORY)
      list(FIND tz2sim_headers "${h}" in_tz2sim)
      if(EXISTS ${here}/${h} OR in_tz2sim GREATER_EQUAL 0)
        continue()
      endif()
      list(FIND public_headers "${h}" i)
      if(i LESS 0)
        string(APPEND bad "${f}: includes ${h}\n")
      endif()
    endforeach()
    file(STRINGS ${f} calls REGEX "(\\.|->)(kernel|soc)\\(\\)")
    foreach(l ${calls})
      string(APPEND bad "${f}: reaches into the models: ${l}\n")
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "tz2sim and the bindings must use the Terminal's public headers and calls only:\n${bad}")
endif()
message(STATUS "${n} sources of tz2sim and the Python bindings use the Terminal alone")
