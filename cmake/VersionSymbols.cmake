# Names an ARM module object's kernel imports as the kernel exports them:
# each undefined symbol is looked up in the kernel's symbol table (a
# /proc/ksyms-style file), under its own name (an export without a version,
# or a kernel without versions) or as name_R<8 hex digits>, and renamed to
# what it finds there, as 2.4's modversions.h does when the module is
# compiled. An import the table does not have fails the build with its name.
#
#   cmake -DNM=<nm> -DOBJCOPY=<objcopy> -DTABLE=<ksyms> -DIN=<object> -DOUT=<object>
#         -P VersionSymbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var IN ITEMS NM OBJCOPY TABLE IN OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "VersionSymbols.cmake: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -u "${IN}" OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${IN} failed")
endif()
string(REGEX MATCHALL "U [^\n]+" undefined "${undefined}")

file(STRINGS "${TABLE}" table_lines)
set(names ";")
foreach(line IN LISTS table_lines)
  if(line MATCHES "^[0-9A-Fa-f]+[ \t]+([^ \t]+)")
    string(APPEND names "${CMAKE_MATCH_1};")
  endif()
endforeach()

set(renames "")
set(missing "")
foreach(entry IN LISTS undefined)
  string(SUBSTRING "${entry}" 2 -1 import)
  if(import STREQUAL "__this_module")  # insmod's own, not the kernel's
    continue()
  endif()
  if(names MATCHES ";${import};")
    continue()
  endif()
  if(names MATCHES ";(${import}_R[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]);")
    string(APPEND renames "${import} ${CMAKE_MATCH_1}\n")
  else()
    list(APPEND missing "${import}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${OUT}: the kernel's symbol table ${TABLE} does not export ${missing}")
endif()

file(WRITE "${OUT}.versions" "${renames}")
execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${OUT}.versions" "${IN}" "${OUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} --redefine-syms=${OUT}.versions ${IN} ${OUT} failed")
endif()
