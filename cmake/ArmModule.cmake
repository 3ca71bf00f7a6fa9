# The module object for the terminal's ARM920T: the driver sources compiled
# for ARMv4T as freestanding, non-PIC kernel code with the old ARM calling
# standard (APCS) of the 2.4 toolchains, and combined with `ld -r` into one
# relocatable object that insmod links at load time. The sources are compiled
# by custom commands with the ARM cross compiler, so the native build makes the
# same object as the ARM build (its tests link it with our insmod).
#
#   tz2_add_arm_module_object(<target>
#       SOURCES <file>...
#       [INCLUDE_DIRS <dir>...]
#       [DEFINITIONS <def>...]
#       [OUTPUT <path>])            default: ${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad.o
#
# Makes the custom target <target> (part of ALL) that produces OUTPUT and
# prints its size, also recorded in OUTPUT.size. OUTPUT's kernel imports are
# named as TZ2_KERNEL_SYMBOLS_FILE names them (cmake/KernelSymbols.cmake):
# versioned for a kernel with MODVERSIONS. The target's property
# TZ2_MODULE_FILE and the variable <target>_FILE hold OUTPUT's path,
# TZ2_UNVERSIONED_FILE the object before its imports were renamed.
#
#   tz2_arm_compile(<out_objects_var> DIR <dir> SOURCES <file>... [FLAGS <flag>...]
#                   [INCLUDE_DIRS <dir>...] [DEFINITIONS <def>...])
#
# The custom commands alone: each source compiled into DIR; the objects'
# paths in <out_objects_var>.
#
# TZ2_ARM_TOOLS_FOUND tells whether the cross tools were found (always in the
# ARM build; in a native build when g++-arm-linux-gnueabi is installed).
#
# In script mode (cmake -DTZ2_SIZE_TOOL=... -DTZ2_OBJECT=... -P ArmModule.cmake)
# it prints and records the object's size.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${TZ2_SIZE_TOOL}" "${TZ2_OBJECT}"
                  OUTPUT_VARIABLE size_text RESULT_VARIABLE size_rc)
  if(NOT size_rc EQUAL 0)
    message(FATAL_ERROR "${TZ2_SIZE_TOOL} ${TZ2_OBJECT} failed")
  endif()
  file(WRITE "${TZ2_OBJECT}.size" "${size_text}")
  message("${size_text}")
  return()
endif()

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/KernelSymbols.cmake)
set(_tz2_version_symbols_script "${CMAKE_CURRENT_LIST_DIR}/VersionSymbols.cmake")

# What a 2.4.18 ARM kernel takes: ARMv4T in ARM state; the APCS calling
# standard (-mabi=apcs-gnu), whose objects carry no EABI version, call the
# __divsi3 family the kernel exports and use only the R_ARM_PC24 and
# R_ARM_ABS32 relocations its insmod applies; soft float; absolute addressing;
# and none of the C++ runtime (the kernel has no unwinder, no guard or atexit
# support, no stack protector). TZ2_TERMINAL selects the platform headers'
# terminal face.
set(TZ2_ARM_MODULE_FLAGS
  -march=armv4t -mtune=arm920t -marm -mabi=apcs-gnu -mfloat-abi=soft
  -fno-pie -fno-pic
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector -fno-common
  -std=c++20 -O2 -g -Wall -Wextra -Werror -Wno-psabi
  -DTZ2_TERMINAL=1)

set(TZ2_ARM_TRIPLE arm-linux-gnueabi)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(TZ2_ARM_CXX "${CMAKE_CXX_COMPILER}")
else()
  find_program(TZ2_ARM_CXX ${TZ2_ARM_TRIPLE}-g++)
endif()
find_program(TZ2_ARM_LD ${TZ2_ARM_TRIPLE}-ld)
find_program(TZ2_ARM_SIZE ${TZ2_ARM_TRIPLE}-size)
find_program(TZ2_ARM_OBJDUMP ${TZ2_ARM_TRIPLE}-objdump)
find_program(TZ2_ARM_NM ${TZ2_ARM_TRIPLE}-nm)
find_program(TZ2_ARM_OBJCOPY ${TZ2_ARM_TRIPLE}-objcopy)
if(TZ2_ARM_CXX AND TZ2_ARM_LD AND TZ2_ARM_SIZE AND TZ2_ARM_OBJDUMP AND TZ2_ARM_NM AND TZ2_ARM_OBJCOPY)
  set(TZ2_ARM_TOOLS_FOUND TRUE)
else()
  set(TZ2_ARM_TOOLS_FOUND FALSE)
endif()

function(tz2_arm_compile out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR" "SOURCES;FLAGS;INCLUDE_DIRS;DEFINITIONS")
  if(NOT TZ2_ARM_TOOLS_FOUND)
    message(FATAL_ERROR "tz2_arm_compile: no ARM cross compiler (${TZ2_ARM_TRIPLE}-g++)")
  endif()
  set(includes "")
  foreach(dir IN LISTS arg_INCLUDE_DIRS)
    list(APPEND includes "-I${dir}")
  endforeach()
  set(defs "")
  foreach(def IN LISTS arg_DEFINITIONS)
    list(APPEND defs "-D${def}")
  endforeach()
  set(objects "")
  foreach(src IN LISTS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH src NORMALIZE OUTPUT_VARIABLE src_abs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${src_abs}" NORMALIZE in_sources)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${src_abs}" NORMALIZE in_build)
    if(in_sources AND NOT in_build)
      cmake_path(RELATIVE_PATH src_abs BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    else()
      cmake_path(GET src_abs FILENAME rel)
    endif()
    set(obj "${arg_DIR}/${rel}.o")
    cmake_path(GET obj PARENT_PATH obj_dir)
    file(MAKE_DIRECTORY "${obj_dir}")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND "${TZ2_ARM_CXX}" ${arg_FLAGS} ${defs} ${includes} -MD -MF "${obj}.d"
              -c "${src_abs}" -o "${obj}"
      DEPENDS "${src_abs}"
      DEPFILE "${obj}.d"
      COMMENT "ARM module object: compiling ${rel}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(${out_var} "${objects}" PARENT_SCOPE)
endfunction()

function(tz2_add_arm_module_object name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES;INCLUDE_DIRS;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tz2_add_arm_module_object: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "tz2_add_arm_module_object: no SOURCES")
  endif()
  if(NOT arg_OUTPUT)
    set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad.o")
  endif()

  tz2_arm_compile(objects DIR "${CMAKE_CURRENT_BINARY_DIR}/${name}_objs"
    SOURCES ${arg_SOURCES} FLAGS ${TZ2_ARM_MODULE_FLAGS}
    INCLUDE_DIRS ${arg_INCLUDE_DIRS} DEFINITIONS ${arg_DEFINITIONS})

  # Combined, then its kernel imports named as the kernel's symbol table
  # names them (versioned).
  set(unversioned "${CMAKE_CURRENT_BINARY_DIR}/${name}_objs/unversioned.o")
  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${TZ2_ARM_LD}" -r -o "${unversioned}" ${objects}
    COMMAND "${CMAKE_COMMAND}" "-DNM=${TZ2_ARM_NM}" "-DOBJCOPY=${TZ2_ARM_OBJCOPY}"
            "-DTABLE=${TZ2_KERNEL_SYMBOLS_FILE}" "-DIN=${unversioned}" "-DOUT=${arg_OUTPUT}"
            -P "${_tz2_version_symbols_script}"
    COMMAND "${CMAKE_COMMAND}" "-DTZ2_SIZE_TOOL=${TZ2_ARM_SIZE}" "-DTZ2_OBJECT=${arg_OUTPUT}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${objects} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" "${_tz2_version_symbols_script}"
            "${TZ2_KERNEL_SYMBOLS_FILE}"
    BYPRODUCTS "${arg_OUTPUT}.size" "${unversioned}" "${arg_OUTPUT}.versions"
    COMMENT "Linking the ARM module object ${arg_OUTPUT}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${arg_OUTPUT}")
  set_target_properties(${name} PROPERTIES TZ2_MODULE_FILE "${arg_OUTPUT}"
    TZ2_UNVERSIONED_FILE "${unversioned}")
  set(${name}_FILE "${arg_OUTPUT}" PARENT_SCOPE)
endfunction()
