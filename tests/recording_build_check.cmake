# The switch is off in the shipped build: the plain library holds none of
# the recorder (no record marker, no record words), the recording build
# beside it does.
#   cmake -DPLUGIN=<plain library> -P <this>
cmake_minimum_required(VERSION 3.25)

get_filename_component(dir "${PLUGIN}" DIRECTORY)
get_filename_component(name "${PLUGIN}" NAME)
string(REPLACE "Corvanta." "Corvanta-record." record_name "${name}")
set(recording "${dir}/${record_name}")
foreach(library "${PLUGIN}" "${recording}")
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "recording_build_check: no library at '${library}'")
  endif()
endforeach()

set(problems "")
foreach(text "zuvi-rec " "recording" "notified")
  file(STRINGS "${PLUGIN}" plain REGEX "${text}")
  file(STRINGS "${recording}" recorded REGEX "${text}")
  if(plain)
    string(APPEND problems "\n  - ${name} holds '${text}': recording code in the plain build")
  endif()
  if(NOT recorded)
    string(APPEND problems "\n  - ${record_name} lacks '${text}'")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "recording_build_check:${problems}")
endif()
message(STATUS "recording_build_check: ${name} records nothing, ${record_name} records")
