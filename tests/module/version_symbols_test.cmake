# The build step that names the ARM object's kernel imports after a kernel's
# symbol table (cmake/VersionSymbols.cmake), run on the object's unversioned
# form against tables made from the build's own: a board's table with other
# versions, one without an import (the build must fail naming it), and a
# kernel without versions.
#
#   cmake -DNM= -DOBJCOPY= -DSCRIPT= -DOBJECT= -DTABLE= -DWORK= -P version_symbols_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(STRINGS "${TABLE}" lines)

function(version_with table out rc_var output_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DNM=${NM}" "-DOBJCOPY=${OBJCOPY}" "-DTABLE=${table}"
                          "-DIN=${OBJECT}" "-DOUT=${out}" -P "${SCRIPT}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  string(REGEX REPLACE "[ \t\n]+" " " o "${o}${e}")  # CMake wraps long messages
  set(${output_var} "${o}" PARENT_SCOPE)
endfunction()

function(imports_of object out_var)
  execute_process(COMMAND "${NM}" -u "${object}" OUTPUT_VARIABLE o RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${object} failed")
  endif()
  string(REGEX REPLACE "[ \t]*U ([^\n]+)\n" "\\1;" o "${o}")
  set(${out_var} "${o}" PARENT_SCOPE)
endfunction()

# A board's table: the same exports under other versions.
set(board "")
set(missing "")
set(plain "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "_R[0-9a-f]+$" "_R0badc0de" versioned "${line}")
  string(APPEND board "${versioned}\n")
  if(NOT line MATCHES " udelay_R")
    string(APPEND missing "${line}\n")
  endif()
  if(NOT line MATCHES " Using_Versions$")
    string(REGEX REPLACE "_R[0-9a-f]+$" "" unversioned "${line}")
    string(APPEND plain "${unversioned}\n")
  endif()
endforeach()
file(WRITE "${WORK}/board.ksyms" "${board}")
file(WRITE "${WORK}/missing.ksyms" "${missing}")
file(WRITE "${WORK}/plain.ksyms" "${plain}")

version_with("${WORK}/board.ksyms" "${WORK}/board.o" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the board's table was refused:\n${out}")
endif()
imports_of("${WORK}/board.o" imports)
foreach(want printk_R0badc0de udelay_R0badc0de strncpy __memzero __this_module)
  if(NOT want IN_LIST imports)
    message(FATAL_ERROR "built for the board's table, the object does not import ${want}: ${imports}")
  endif()
endforeach()
foreach(import IN LISTS imports)
  if(import MATCHES "_R[0-9a-f]+$" AND NOT import MATCHES "_R0badc0de$")
    message(FATAL_ERROR "${import} is not under the board's version")
  endif()
endforeach()

version_with("${WORK}/missing.ksyms" "${WORK}/missing.o" rc out)
if(rc EQUAL 0 OR NOT out MATCHES "does not export udelay")
  message(FATAL_ERROR "a table without udelay did not fail naming it (${rc}):\n${out}")
endif()

version_with("${WORK}/plain.ksyms" "${WORK}/plain.o" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a kernel without versions was refused:\n${out}")
endif()
imports_of("${WORK}/plain.o" imports)
if(NOT "printk" IN_LIST imports OR imports MATCHES "_R[0-9a-f]+;")
  message(FATAL_ERROR "for a kernel without versions the imports are not plain: ${imports}")
endif()
