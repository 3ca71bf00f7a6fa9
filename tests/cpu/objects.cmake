# The ARM object the emulated CPU's tests run, compiled with the terminal
# object's own flags.
tz2_arm_compile(cpu_probe_objects DIR ${CMAKE_CURRENT_BINARY_DIR}/cpu_objs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpu/arm/cpu_probe.cpp FLAGS ${TZ2_ARM_MODULE_FLAGS})
add_custom_target(cpu_test_objects DEPENDS ${cpu_probe_objects})
add_dependencies(cpu_tests cpu_test_objects)
target_link_libraries(cpu_tests PRIVATE tz2cpu)
target_compile_definitions(cpu_tests PRIVATE TZ2_CPU_PROBE_OBJECT="${cpu_probe_objects}")
target_compile_definitions(cpu_tests PRIVATE TZ2_ARM_MODULE_OBJECT="${tz2_arm_object}")
add_dependencies(cpu_tests tz2_keypad_arm)
