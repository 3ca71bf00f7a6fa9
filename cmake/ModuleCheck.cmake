# A CTest test that inspects a module object the way the kernel's loader sees
# it (tools/check_module_object.py): undefined symbols only the platform
# layer's and a few compiler helpers, no C++ runtime, no static constructors,
# no unwinding tables; for ARM also the relocations, the architecture tag and
# the instructions.
#
#   tz2_add_module_check(NAME <test> KIND host|arm DEPENDS <target> [FILE <path>]
#                        [PLATFORM_DIR <dir>] [ALLOW <symbol>...])
#
# FILE defaults to the DEPENDS target's file (or its TZ2_MODULE_FILE property,
# set by tz2_add_arm_module_object). PLATFORM_DIR defaults to driver/platform
# of the top-level source tree.
#
# The first check of each KIND also adds <KIND>_module_check_selftest: the
# checker run on a deliberately bad object, which must be rejected for the
# reasons it was made bad, so that a passing check means something.

include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TZ2_MODULE_CHECKER "${CMAKE_CURRENT_LIST_DIR}/../tools/check_module_object.py")
cmake_path(NORMAL_PATH TZ2_MODULE_CHECKER)

# The binutils of the toolchain that built the object.
function(_tz2_module_tools kind out_nm out_readelf out_objdump)
  if(kind STREQUAL "arm" AND TZ2_ARM_NM)
    set(nm "${TZ2_ARM_NM}")
    set(readelf "${TZ2_ARM_READELF}")
    set(objdump "${TZ2_ARM_OBJDUMP}")
  else()
    set(nm "${CMAKE_NM}")
    set(readelf "${CMAKE_READELF}")
    set(objdump "${CMAKE_OBJDUMP}")
  endif()
  foreach(tool nm readelf objdump)
    if(NOT ${tool})
      message(FATAL_ERROR "tz2_add_module_check: no ${tool} for KIND ${kind}")
    endif()
  endforeach()
  set(${out_nm} "${nm}" PARENT_SCOPE)
  set(${out_readelf} "${readelf}" PARENT_SCOPE)
  set(${out_objdump} "${objdump}" PARENT_SCOPE)
endfunction()

function(tz2_add_module_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;FILE;KIND;DEPENDS;PLATFORM_DIR" "ALLOW")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT arg_DEPENDS)
    message(FATAL_ERROR "usage: tz2_add_module_check(NAME <test> KIND host|arm "
                        "DEPENDS <target> [FILE <path>] [PLATFORM_DIR <dir>] [ALLOW <sym>...])")
  endif()
  if(NOT arg_KIND STREQUAL "host" AND NOT arg_KIND STREQUAL "arm")
    message(FATAL_ERROR "tz2_add_module_check: KIND must be host or arm, not '${arg_KIND}'")
  endif()
  if(NOT TARGET ${arg_DEPENDS})
    message(FATAL_ERROR "tz2_add_module_check: no target ${arg_DEPENDS}")
  endif()
  if(NOT arg_FILE)
    get_target_property(arg_FILE ${arg_DEPENDS} TZ2_MODULE_FILE)
    if(NOT arg_FILE)
      set(arg_FILE "$<TARGET_FILE:${arg_DEPENDS}>")
    endif()
  endif()
  if(NOT arg_PLATFORM_DIR)
    set(arg_PLATFORM_DIR "${PROJECT_SOURCE_DIR}/driver/platform")
  endif()

  _tz2_module_tools(${arg_KIND} nm readelf objdump)
  set(allow_args "")
  foreach(sym IN LISTS arg_ALLOW)
    list(APPEND allow_args --allow ${sym})
  endforeach()

  add_test(NAME ${arg_NAME}
    COMMAND "${Python3_EXECUTABLE}" "${TZ2_MODULE_CHECKER}" "${arg_FILE}"
            --kind ${arg_KIND} --nm "${nm}" --readelf "${readelf}" --objdump "${objdump}"
            --platform-headers "${arg_PLATFORM_DIR}" ${allow_args})
  set_tests_properties(${arg_NAME} PROPERTIES LABELS module)
  if(TZ2_SANITIZE AND arg_KIND STREQUAL "host")
    # An instrumented module calls the sanitizer runtime and has its
    # constructors by design; the uninstrumented builds check the module.
    set_tests_properties(${arg_NAME} PROPERTIES DISABLED TRUE)
    message(STATUS "${arg_NAME}: disabled in the sanitizer build")
  endif()

  get_property(have_selftest GLOBAL PROPERTY TZ2_MODULE_SELFTEST_${arg_KIND})
  if(NOT have_selftest)
    set_property(GLOBAL PROPERTY TZ2_MODULE_SELFTEST_${arg_KIND} TRUE)
    _tz2_add_module_check_selftest(${arg_KIND} "${arg_PLATFORM_DIR}")
  endif()
endfunction()

# A module that does what the kernel cannot take: a file-scope object with a
# constructor (static initialisation), operator new, and for ARM a 64-bit
# division (__aeabi_uldivmod) and an ARMv5 instruction (clz) built for the
# compiler's default architecture.
function(_tz2_add_module_check_selftest kind platform_dir)
  set(dir "${CMAKE_BINARY_DIR}/module_check_selftest")
  set(src "${dir}/bad_module_${kind}.cpp")
  file(WRITE "${src}.in" [=[
// Deliberately unfit for the kernel; the module check must reject it.
struct Counter {
    Counter() : value(new int(0)) {}
    int *value;
};
Counter counter;

extern "C" unsigned long long bad_divide(unsigned long long a, unsigned long long b) {
    return a / b + static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(b) | 1u));
}
]=])
  configure_file("${src}.in" "${src}" COPYONLY)

  set(target tz2_bad_module_${kind})
  set(expect --expect-failure "\\.init_array" --expect-failure "_Znw"
             --expect-failure "no \\.modinfo")
  if(kind STREQUAL "arm")
    set(obj_lib ${target}_objs)
    add_library(${obj_lib} OBJECT "${src}")
    # Same freestanding options as the real module except the architecture
    # and PIC ones, so only the planted faults (and the default ARMv5TE
    # target's) can trip the check.
    set_target_properties(${obj_lib} PROPERTIES
      COMPILE_OPTIONS "-march=armv5te;-marm;-O2;-fno-exceptions;-fno-rtti"
      POSITION_INDEPENDENT_CODE ON)
    set(file "$<TARGET_OBJECTS:${obj_lib}>")
    list(APPEND expect --expect-failure "__aeabi_uldivmod"
                       --expect-failure "Tag_CPU_arch is v5TE"
                       --expect-failure "clz")
  else()
    add_library(${target} MODULE "${src}")
    # Its own options only (no sanitizer), linked like the host module.
    set_target_properties(${target} PROPERTIES
      PREFIX ""
      POSITION_INDEPENDENT_CODE ON
      COMPILE_OPTIONS "-O2;-fno-exceptions;-fno-rtti"
      LINK_OPTIONS "-nostdlib")
    set(file "$<TARGET_FILE:${target}>")
  endif()

  _tz2_module_tools(${kind} nm readelf objdump)
  add_test(NAME ${kind}_module_check_selftest
    COMMAND "${Python3_EXECUTABLE}" "${TZ2_MODULE_CHECKER}" "${file}"
            --kind ${kind} --nm "${nm}" --readelf "${readelf}" --objdump "${objdump}"
            --platform-headers "${platform_dir}" ${expect})
  set_tests_properties(${kind}_module_check_selftest PROPERTIES LABELS module)
endfunction()
