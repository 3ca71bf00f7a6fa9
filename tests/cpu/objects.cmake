# The ARM object the emulated CPU's tests run, compiled with the terminal
# object's own flags.
tz2_arm_compile(cpu_probe_objects DIR ${CMAKE_CURRENT_BINARY_DIR}/cpu_objs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpu/arm/cpu_probe.cpp FLAGS ${TZ2_ARM_MODULE_FLAGS}
  INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/driver)
add_custom_target(cpu_test_objects DEPENDS ${cpu_probe_objects})
add_dependencies(cpu_tests cpu_test_objects)
# The engine too, for the test of its version.
target_link_libraries(cpu_tests PRIVATE tz2cpu ${TZ2_UNICORN_LIB})
target_compile_definitions(cpu_tests PRIVATE TZ2_CPU_PROBE_OBJECT="${cpu_probe_objects}")
target_compile_definitions(cpu_tests PRIVATE TZ2_ARM_MODULE_OBJECT="${tz2_arm_object}")
add_dependencies(cpu_tests tz2_keypad_arm)

# The suites that work through the node and the board, again with the
# terminal's ARM object on the emulated CPU (TZ2_CPU=arm), one CTest test per
# suite. Left out: tests that time the host build's code to the nanosecond
# (the CPU's instructions take time: the load's ten tamper samples are not
# 100 ns apart).
# The thousand load cycles of the soak cost 40 s on the CPU (a new engine and
# new translations per load); the CPU tests load three times.
set(tz2_cpu_filter_module_tests "-Highs/TamperAtLoad.*:Soak.*")
foreach(suite board_tests core_tests iic_tests intercom_tests io_tests keypad_tests module_tests
        soc_tests wiegand_tests)
  set(filter "*")
  if(DEFINED tz2_cpu_filter_${suite})
    set(filter "${tz2_cpu_filter_${suite}}")
  endif()
  add_test(NAME ${suite}.arm_cpu COMMAND ${suite} --gtest_filter=${filter} --gtest_brief=1)
  set_tests_properties(${suite}.arm_cpu PROPERTIES ENVIRONMENT "TZ2_CPU=arm" LABELS arm_cpu)
endforeach()
add_dependencies(cpu_tests tz2cpu)
# Every example scenario on the emulated CPU.
file(GLOB tz2_cpu_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.tz2)
foreach(example IN LISTS tz2_cpu_examples)
  get_filename_component(name ${example} NAME_WE)
  add_test(NAME example.${name}.arm_cpu COMMAND tz2sim_cli run --cpu arm --quiet ${example})
  set_tests_properties(example.${name}.arm_cpu PROPERTIES LABELS arm_cpu)
endforeach()

# A test build of the object with set_current_state's barrier left out: the
# compiler may then test the read path's slot before storing the task state.
tz2_add_arm_module_object(tz2_keypad_no_barrier
  SOURCES ${TZ2_DRIVER_SOURCES}
  INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR}/include
  DEFINITIONS TZ2_TEST_NO_STATE_BARRIER=1
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad_no_barrier.o)
add_dependencies(cpu_tests tz2_keypad_no_barrier)
target_compile_definitions(cpu_tests PRIVATE
  TZ2_NO_BARRIER_OBJECT="${CMAKE_CURRENT_BINARY_DIR}/tz2_keypad_no_barrier.o")

# The rules module as an ARM object: the kernel model's rule tests run it on
# the emulated CPU as well as on the host.
tz2_add_arm_module_object(rules_module_arm
  SOURCES ${PROJECT_SOURCE_DIR}/tests/support/rules_module.cpp
  INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR}/include
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/rules_module.o)
add_dependencies(kernel_tests rules_module_arm tz2cpu)
target_compile_definitions(kernel_tests PRIVATE
  TZ2_RULES_ARM_OBJECT="${CMAKE_CURRENT_BINARY_DIR}/rules_module.o")

# gdb on the emulated CPU's server, in batch mode (scripts/setup.sh installs
# gdb-multiarch), one CTest test per case of the script.
foreach(case breakpoint watchpoint step timeline bad_packet monitor_run interrupt interrupt_context reverse host_module)
  add_test(NAME gdb.${case}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/cpu/gdb/gdb_session.py
      $<TARGET_FILE:tz2sim_cli> ${case})
  set_tests_properties(gdb.${case} PROPERTIES LABELS "arm_cpu;gdb" TIMEOUT 180)
endforeach()
