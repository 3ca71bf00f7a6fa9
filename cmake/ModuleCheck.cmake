# A CTest test that inspects a module object the way the kernel's loader sees
# it (cmake/check_module_object.py): undefined symbols only the platform
# layer's and a few compiler helpers (host) or the listed 2.4.18 kernel
# exports (ARM: cmake/kernel-2.4.18-arm.exports), no C++ runtime, no static
# constructors, no unwinding tables; for ARM also the relocations, the ELF
# header's ABI flags, the architecture tag and the instructions.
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

# The checker reads ELF with pyelftools: use an interpreter that has it (a
# Python of its own on PATH may not, while Debian's python3-pyelftools is
# installed for /usr/bin/python3).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(_tz2_python_has_elftools python out)
  execute_process(COMMAND "${python}" -c "import elftools"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
if(NOT TZ2_CHECKER_PYTHON)
  _tz2_python_has_elftools("${Python3_EXECUTABLE}" ok)
  if(ok)
    set(python "${Python3_EXECUTABLE}")
  else()
    find_program(system_python python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(system_python)
      _tz2_python_has_elftools("${system_python}" ok)
    endif()
    if(NOT ok)
      message(FATAL_ERROR "The module check needs pyelftools (Debian python3-pyelftools; "
                          "scripts/setup.sh installs it)")
    endif()
    set(python "${system_python}")
  endif()
  set(TZ2_CHECKER_PYTHON "${python}" CACHE FILEPATH "Python with pyelftools for the module check")
endif()

set(TZ2_MODULE_CHECKER "${CMAKE_CURRENT_LIST_DIR}/check_module_object.py")
cmake_path(NORMAL_PATH TZ2_MODULE_CHECKER)
set(TZ2_KERNEL_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/kernel-2.4.18-arm.exports")
cmake_path(NORMAL_PATH TZ2_KERNEL_EXPORTS)

# What the checker is told besides the object: for a host module the platform
# headers, for the ARM object the kernel's exports and the ARM objdump.
function(_tz2_module_check_args kind platform_dir out)
  if(kind STREQUAL "arm")
    set(${out} --objdump "${TZ2_ARM_OBJDUMP}" --exports "${TZ2_KERNEL_EXPORTS}" PARENT_SCOPE)
  else()
    set(${out} --platform-headers "${platform_dir}" PARENT_SCOPE)
  endif()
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

  _tz2_module_check_args(${arg_KIND} "${arg_PLATFORM_DIR}" kind_args)
  set(allow_args "")
  foreach(sym IN LISTS arg_ALLOW)
    list(APPEND allow_args --allow ${sym})
  endforeach()

  add_test(NAME ${arg_NAME}
    COMMAND "${TZ2_CHECKER_PYTHON}" "${TZ2_MODULE_CHECKER}" "${arg_FILE}"
            --kind ${arg_KIND} ${kind_args} ${allow_args})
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
# division (__aeabi_uldivmod) and an ARMv5 instruction (clz) built as an EABI
# object for the compiler's default architecture, whose calls are R_ARM_CALL.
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
    # Same freestanding options as the real module except the ABI, the
    # architecture and PIC, so only the planted faults (and those of the
    # default EABI ARMv5TE target) can trip the check.
    tz2_arm_compile(bad_objects DIR "${dir}/arm" SOURCES "${src}"
      FLAGS -march=armv5te -marm -mabi=aapcs-linux -O2 -fno-exceptions -fno-rtti -fPIC)
    add_custom_target(${target} ALL DEPENDS ${bad_objects})
    set(file "${bad_objects}")
    list(APPEND expect --expect-failure "__aeabi_uldivmod"
                       --expect-failure "Tag_CPU_arch is v5TE"
                       --expect-failure "clz"
                       --expect-failure "R_ARM_CALL"
                       --expect-failure "EABI version 5")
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

  _tz2_module_check_args(${kind} "${platform_dir}" kind_args)
  add_test(NAME ${kind}_module_check_selftest
    COMMAND "${TZ2_CHECKER_PYTHON}" "${TZ2_MODULE_CHECKER}" "${file}"
            --kind ${kind} ${kind_args} ${expect})
  set_tests_properties(${kind}_module_check_selftest PROPERTIES LABELS module)
endfunction()
