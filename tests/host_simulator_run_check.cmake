# The bdaext-host executable itself, as a user runs it: the main job on the
# sample with --json and no standard input, natively or (Windows build) under
# Wine, and one bad input, through the process's exit code.
#   cmake -DPLUGIN=<library> -DWIN32_BUILD=<bool> -P <this>
# The executable is beside the plug-in; the Wine prefix is the build's own.
cmake_minimum_required(VERSION 3.25)

get_filename_component(bin "${PLUGIN}" DIRECTORY)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(sample "${root}/tools/sample/sample.ts")
if(WIN32_BUILD)
  set(run /bin/sh "${root}/cmake/wine-run.sh" "${bin}/../wineprefix" "${bin}/bdaext-host.exe")
else()
  set(run "${bin}/bdaext-host")
endif()

execute_process(
  COMMAND ${run} --json --ts "${sample}" --mmi "1,0,3,1234,0,close" --diseqc "E0 10 38 F0"
          --repeat 3 --delay 100 --lnb-power on
  INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host_simulator_run_check: the main job exited with '${rc}': ${err}")
endif()

# Times differ between runs; the events do not.
string(REGEX REPLACE "\\{\"t_ms\":[0-9]+," "{" events "${out}")
set(problems "")
foreach(expected
    "{\"event\":\"ca_pmt\",\"command\":\"QORLIX_IOCTL_CI_SEND_PMT\",\"length\":39,\"bytes\":\"03 01 01 C1 00 07 01 09 04 0B 00 E2 00 02 E1 10 00 07 01 09 04 0B 00 E2 01 04 E1 11 00 09 01 09 06 0B 00 E2 02 12 34\""
    "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\",\"length\":4,\"bytes\":\"E0 10 38 F0\",\"thread\":\"host\"}\n{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\",\"length\":4,\"bytes\":\"E1 10 38 F0\",\"thread\":\"host\"}\n{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_DISEQC_TRANSMIT\",\"length\":4,\"bytes\":\"E1 10 38 F0\",\"thread\":\"host\"}\n"
    "\"bytes\":\"01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\""
    "{\"event\":\"mmi_screen\",\"kind\":\"enquiry\",\"title\":\"Code PIN\""
    "{\"event\":\"device\",\"command\":\"QORLIX_IOCTL_CI_ANSWER\",\"type\":3,\"text\":\"****\",\"answer_length\":4,\"thread\":\"host\"}"
    "{\"event\":\"check\",\"clean\":true,\"problems\":[]}\n{\"event\":\"unload\"}\n{\"event\":\"summary\","
    "{\"event\":\"exit\",\"exit_code\":0}\n")
  string(FIND "${events}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND problems "\n  - missing: ${expected}")
  endif()
endforeach()
# Binary standard output on Windows too: no carriage returns.
string(FIND "${out}" "\r" cr)
if(NOT cr EQUAL -1)
  string(APPEND problems "\n  - carriage returns in the output")
endif()
# Line for line the shipped record of the main job, natively and under Wine
# alike, once the times and the two paths are left out.
string(REGEX REPLACE "\"plugin\":\"[^\"]*\"" "\"plugin\":\"PLUGIN\"" events "${events}")
string(REGEX REPLACE "\"file\":\"[^\"]*\"" "\"file\":\"SAMPLE\"" events "${events}")
file(READ "${root}/tools/sample/sample-main-job.jsonl" recorded)
if(NOT events STREQUAL recorded)
  file(WRITE "${bin}/sample-main-job.actual.jsonl" "${events}")
  string(APPEND problems "\n  - not the lines of tools/sample/sample-main-job.jsonl (see ${bin}/sample-main-job.actual.jsonl)")
endif()
if(problems)
  message(FATAL_ERROR "host_simulator_run_check: the main job's events:${problems}\n${out}")
endif()

# The stream on standard input (which Wine gets through its runner).
execute_process(COMMAND ${CMAKE_COMMAND} -E env "ZUVI_WINE_STDIN=${sample}" ${run} --json --ts -
                        --mmi none INPUT_FILE "${sample}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"event\":\"ca_pmt\",[^\n]*\"program\":257")
  message(FATAL_ERROR "host_simulator_run_check: --ts - gave exit '${rc}': ${err}\n${out}")
endif()

# The null device on standard input is no terminal: no prompt, the first
# screen shown and the MMI closed.
execute_process(COMMAND ${run} --json --ts "${sample}" INPUT_FILE /dev/null
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR
   NOT out MATCHES "\"event\":\"mmi_screen\"[^\n]*\n[^\n]*\"event\":\"mmi_answer\",\"screen\":\"Main menu\",\"action\":\"close\"}")
  message(FATAL_ERROR "host_simulator_run_check: no --mmi on the null device gave exit '${rc}': '${err}'\n${out}")
endif()

execute_process(COMMAND ${run} --ts "${root}/tools/sample/no-such-file.ts"
                INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
if(NOT rc EQUAL 3 OR NOT err MATCHES "bdaext-host: error: cannot open .*no-such-file.ts")
  message(FATAL_ERROR "host_simulator_run_check: a missing stream gave exit '${rc}': ${err}")
endif()
message(STATUS "host_simulator_run_check: main job and bad input as expected")
