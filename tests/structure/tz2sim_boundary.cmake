# tz2sim reaches the virtual terminal through the Terminal alone: its sources
# include only their own headers and the terminal's public ones, and never
# take the kernel or SoC models out of a Terminal (those are for the models'
# own tests). Fails with the offending lines.
#
#   cmake -DSOURCE_DIR=<repository> -P tz2sim_boundary.cmake
set(public_headers
  terminal.h reader.h sim_time.h vcd.h board/wiring.h board/wiegand_codec.h
  tz2/tz2_keypad.h)
set(dir ${SOURCE_DIR}/tools/tz2sim)
file(GLOB sources ${dir}/*.cpp ${dir}/*.h)
set(bad "")
foreach(f ${sources})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(l ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" h "${l}")
    if(EXISTS ${dir}/${h})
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
list(LENGTH sources n)
if(n EQUAL 0)
  message(FATAL_ERROR "no tz2sim sources under ${dir}")
endif()
if(bad)
  message(FATAL_ERROR "tz2sim must use the Terminal's public headers and calls only:\n${bad}")
endif()
message(STATUS "${n} tz2sim sources use the Terminal alone")
