# cmake --install into a fresh prefix, then the installed tz2sim: its
# version, the module it loads (the installed one), and the demo.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

foreach(f bin/tz2sim bin/tz2-door-controller lib/libtz2sim.so lib/tz2_keypad/tz2_keypad.so
          include/tz2/tz2_keypad.h share/doc/tz2_keypad/device.md share/doc/tz2_keypad/README.md
          share/tz2_keypad/examples/demo.tz2 share/tz2_keypad/examples/app/door_controller.c
          share/tz2_keypad/examples/app/CMakeLists.txt)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(ARM_OBJECT AND NOT EXISTS "${PREFIX}/lib/tz2_keypad/tz2_keypad.o")
  message(FATAL_ERROR "not installed: lib/tz2_keypad/tz2_keypad.o")
endif()

# Nothing from the build tree: no TZ2_MODULE, and run from elsewhere.
unset(ENV{TZ2_MODULE})
execute_process(COMMAND ${EMULATOR} "${PREFIX}/bin/tz2sim" --version
                WORKING_DIRECTORY "${PREFIX}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^tz2sim ${VERSION}\n")
  message(FATAL_ERROR "tz2sim --version: ${rc}: ${out}")
endif()
if(NOT out MATCHES "module: ${PREFIX}/lib/tz2_keypad/tz2_keypad.so")
  message(FATAL_ERROR "the installed tz2sim does not load the installed module: ${out}")
endif()
execute_process(COMMAND ${EMULATOR} "${PREFIX}/bin/tz2sim" run --quiet
                        "${PREFIX}/share/tz2_keypad/examples/demo.tz2"
                WORKING_DIRECTORY "${PREFIX}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "demo.tz2: passed")
  message(FATAL_ERROR "the installed tz2sim did not pass the demo: ${rc}\n${out}\n${err}")
endif()
# The example application builds on its own against the installed header.
if(NOT EMULATOR)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${PREFIX}/share/tz2_keypad/examples/app"
                          -B "${PREFIX}/app-build"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${PREFIX}/app-build"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE err ERROR_VARIABLE err)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed example application did not build: ${err}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
