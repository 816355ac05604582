# Two builds of the windows preset from clean trees in two places give the
# same DLLs (the plain one and the recording build) and symbols files, byte
# for byte: the source tree is copied to another path and only the DLLs are
# built there, then both are compared with the ones this build made.
#   cmake -DPLUGIN=<this build's DLL> -DRECORD_PLUGIN=<its recording build>
#         -DSOURCE=<source tree> -DWORK=<scratch dir> -P <this>
cmake_minimum_required(VERSION 3.25)

foreach(var PLUGIN RECORD_PLUGIN SOURCE WORK)
  if(NOT ${var})
    message(FATAL_ERROR "reproducible_dll: -D${var}= is required")
  endif()
endforeach()

set(tree "${WORK}/another/checkout")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${tree}")
# Everything but build outputs and version control: a clean tree.
file(GLOB entries RELATIVE "${SOURCE}" "${SOURCE}/*" "${SOURCE}/.clang-format")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(build|dist|\\.git)$")
    file(COPY "${SOURCE}/${entry}" DESTINATION "${tree}")
  endif()
endforeach()

function(zuvi_step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "reproducible_dll: '${command}' failed (${rc}):\n${out}")
  endif()
endfunction()
zuvi_step(${CMAKE_COMMAND} --preset windows -DZUVI_BUILD_TESTS=OFF -DZUVI_BUILD_TOOLS=OFF)
zuvi_step(${CMAKE_COMMAND} --build --preset windows --target corvanta_plugin
          corvanta_record_plugin -j 4)

set(problems "")
foreach(dll "${PLUGIN}" "${RECORD_PLUGIN}")
  get_filename_component(name "${dll}" NAME)
  set(other "${tree}/build/windows/bin/${name}")
  foreach(suffix "" ".debug")
    file(SHA256 "${dll}${suffix}" here)
    file(SHA256 "${other}${suffix}" there)
    message(STATUS "reproducible_dll: ${name}${suffix} ${here} here, ${there} in ${tree}")
    if(NOT here STREQUAL there)
      string(APPEND problems "\n  - ${name}${suffix} differs between the two builds (compare "
                             "them with cmp -l ${dll}${suffix} ${other}${suffix})")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "reproducible_dll:${problems}\n  (the second tree is kept)")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "reproducible_dll: both builds made the same bytes")
