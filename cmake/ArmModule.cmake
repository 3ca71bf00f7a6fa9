# The module object for the terminal's ARM920T: the driver sources compiled
# for ARMv4T as freestanding, non-PIC kernel code and combined with `ld -r`
# into one relocatable object that the kernel's loader links at load time.
#
#   tz2_add_arm_module_object(<target>
#       SOURCES <file>...
#       [INCLUDE_DIRS <dir>...]
#       [DEFINITIONS <def>...]
#       [OUTPUT <path>])            default: ${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad.o
#
# Makes the OBJECT library <target>_objs and the custom target <target>
# (part of ALL) that produces OUTPUT and prints its size, also recorded in
# OUTPUT.size. The target's property TZ2_MODULE_FILE and the variable
# <target>_FILE hold OUTPUT's path.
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

# Exactly what the kernel expects: ARMv4T in ARM state, the Linux AAPCS with
# soft float, absolute addressing, and none of the C++ runtime (the kernel has
# no unwinder, no guard or atexit support, no stack protector).
set(TZ2_ARM_MODULE_FLAGS
  -march=armv4t -mtune=arm920t -marm -mabi=aapcs-linux -mfloat-abi=soft
  -fno-pie -fno-pic
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector -fno-common
  -std=c++20 -O2 -Wall -Wextra -Werror)

function(tz2_add_arm_module_object name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "SOURCES;INCLUDE_DIRS;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tz2_add_arm_module_object: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "tz2_add_arm_module_object: no SOURCES")
  endif()
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    message(FATAL_ERROR "tz2_add_arm_module_object: only for the ARM cross build "
                        "(cmake/toolchains/arm-linux-gnueabi.cmake)")
  endif()
  if(NOT arg_OUTPUT)
    set(arg_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad.o")
  endif()

  # The binutils that match the compiler: the toolchain file's, or the ones
  # CMake found next to the cross compiler.
  if(TZ2_ARM_LD)
    set(ld "${TZ2_ARM_LD}")
  else()
    set(ld "${CMAKE_LINKER}")
  endif()
  if(TZ2_ARM_SIZE)
    set(size_tool "${TZ2_ARM_SIZE}")
  else()
    find_program(size_tool NAMES arm-linux-gnueabi-size REQUIRED)
  endif()

  set(objs ${name}_objs)
  add_library(${objs} OBJECT ${arg_SOURCES})
  target_include_directories(${objs} PRIVATE ${arg_INCLUDE_DIRS})
  target_compile_definitions(${objs} PRIVATE ${arg_DEFINITIONS})
  # Replace, not append to, the directory's options (sanitizers, host
  # warnings): nothing meant for hosted code belongs in the kernel object.
  set_target_properties(${objs} PROPERTIES
    COMPILE_OPTIONS "${TZ2_ARM_MODULE_FLAGS}"
    POSITION_INDEPENDENT_CODE OFF
    CXX_EXTENSIONS OFF)

  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${ld}" -r -o "${arg_OUTPUT}" "$<TARGET_OBJECTS:${objs}>"
    COMMAND "${CMAKE_COMMAND}" "-DTZ2_SIZE_TOOL=${size_tool}" "-DTZ2_OBJECT=${arg_OUTPUT}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "$<TARGET_OBJECTS:${objs}>" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    BYPRODUCTS "${arg_OUTPUT}.size"
    COMMENT "Linking the ARM module object ${arg_OUTPUT}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${arg_OUTPUT}")
  add_dependencies(${name} ${objs})
  set_target_properties(${name} PROPERTIES TZ2_MODULE_FILE "${arg_OUTPUT}")
  set(${name}_FILE "${arg_OUTPUT}" PARENT_SCOPE)
endfunction()
