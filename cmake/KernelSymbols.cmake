# The terminal kernel's symbol table, with symbol versions: what the ARM
# object's kernel imports are named after (cmake/VersionSymbols.cmake) and
# what the emulated CPU's kernel exports.
#
#   TZ2_KERNEL_SYMBOLS  (cache) a /proc/ksyms-style file taken off the
#                       terminal: "address name_Rxxxxxxxx" per line
#                       (docs/terminal-object.md). Empty: the virtual
#                       terminal's own kernel's table, made here from the
#                       export list cmake/kernel-2.4.18-arm.exports and its
#                       generated versions.
#   TZ2_KERNEL_SYMBOLS_FILE  the table the build uses (either of the two).
include_guard(GLOBAL)

set(TZ2_KERNEL_SYMBOLS "" CACHE FILEPATH
    "The terminal kernel's symbol table (/proc/ksyms); empty for the virtual terminal's own")

set(_tz2_exports "${CMAKE_CURRENT_LIST_DIR}/kernel-2.4.18-arm.exports")
cmake_path(NORMAL_PATH _tz2_exports)

# The export list as the virtual terminal's /proc/ksyms: Using_Versions (a
# MODVERSIONS kernel's marker, value 1), then each export at its 16-byte slot
# of kernel text from 0xC0008000, versioned unless its version is "-".
function(_tz2_write_own_kernel_symbols exports out)
  file(STRINGS "${exports}" lines)
  set(text "00000001 Using_Versions\n")
  set(address 0xC0008000)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([0-9a-f]+|-)[ \t]")
      message(FATAL_ERROR "${exports}: not `symbol version ...`: ${line}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(version "${CMAKE_MATCH_2}")
    if(name STREQUAL "__this_module")
      continue()
    endif()
    if(NOT version STREQUAL "-")
      string(APPEND name "_R${version}")
    endif()
    math(EXPR hex "${address}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 hex)
    string(TOLOWER "${hex}" hex)
    string(APPEND text "${hex} ${name}\n")
    math(EXPR address "${address} + 16")
  endforeach()
  file(WRITE "${out}.new" "${text}")
  configure_file("${out}.new" "${out}" COPYONLY)  # touched only when it changes
  file(REMOVE "${out}.new")
endfunction()

if(TZ2_KERNEL_SYMBOLS)
  cmake_path(ABSOLUTE_PATH TZ2_KERNEL_SYMBOLS OUTPUT_VARIABLE TZ2_KERNEL_SYMBOLS_FILE)
  if(NOT EXISTS "${TZ2_KERNEL_SYMBOLS_FILE}")
    message(FATAL_ERROR "TZ2_KERNEL_SYMBOLS: no file ${TZ2_KERNEL_SYMBOLS_FILE}")
  endif()
else()
  set(TZ2_KERNEL_SYMBOLS_FILE "${CMAKE_BINARY_DIR}/kernel-2.4.18-arm.ksyms")
  _tz2_write_own_kernel_symbols("${_tz2_exports}" "${TZ2_KERNEL_SYMBOLS_FILE}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tz2_exports}")
endif()
