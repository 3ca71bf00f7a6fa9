# One benchmark of tz2_bench, run for a moment (through qemu on ARM): it must
# exit 0 and print its result line (name, real and CPU time, iterations), so
# a benchmark build that links but does not load or run shows here.
#   -DEMULATOR=... -DBENCH=path/to/tz2_bench -DNAME=BM_Something
execute_process(COMMAND ${EMULATOR} "${BENCH}" "--benchmark_filter=^${NAME}$"
                        --benchmark_min_time=0.01 --benchmark_color=false
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} exited with ${rc}\n${out}\n${err}")
endif()
set(time "[0-9.]+ (ns|us|ms|s)")
if(NOT out MATCHES "(^|\n)${NAME} +${time} +${time} +[1-9][0-9]*( |\n)")
  message(FATAL_ERROR "no result line for ${NAME}:\n${out}\n${err}")
endif()
string(STRIP "${CMAKE_MATCH_0}" line)
message(STATUS "${line}")
