# The ARM objects the emulated CPU's tests run, built as the terminal's module
# is: APCS, ARMv4T, ARM state, no PIC.
set(cpu_probe_object ${CMAKE_CURRENT_BINARY_DIR}/cpu_probe.o)
add_custom_command(OUTPUT ${cpu_probe_object}
  COMMAND ${TZ2_ARM_CC} -mabi=apcs-gnu -march=armv4t -mtune=arm920t -marm -mfloat-abi=soft
          -fno-pic -fno-pie -O2 -ffreestanding -fno-asynchronous-unwind-tables -fno-unwind-tables
          -fno-common -Wall -Wextra -Werror -c ${CMAKE_CURRENT_SOURCE_DIR}/cpu/arm/cpu_probe.c
          -o ${cpu_probe_object}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cpu/arm/cpu_probe.c
  COMMENT "ARM test object cpu_probe.o")
add_custom_target(cpu_test_objects DEPENDS ${cpu_probe_object})
add_dependencies(cpu_tests cpu_test_objects)
target_link_libraries(cpu_tests PRIVATE tz2cpu)
target_compile_definitions(cpu_tests PRIVATE TZ2_CPU_PROBE_OBJECT="${cpu_probe_object}")
