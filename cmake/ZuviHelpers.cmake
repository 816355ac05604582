# Every target sees the project root as its include root ("platform/...",
# "include/...", "device/..."), and every binary lands in one folder so that a
# test program finds the plug-in (and, under Wine, the DLL) beside itself.
set(ZUVI_ROOT ${CMAKE_SOURCE_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
include_directories(${ZUVI_ROOT})

# MinGW programs that run under Wine carry their own C++ runtime.
function(zuvi_windows_static_runtime target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
  endif()
endfunction()

# Release presets build at -O2: GCC 12's -O3 inlining reports array-bounds
# and overread warnings on plain std::vector code that are not real.

# The one version number (project() in CMakeLists.txt) for code that shows it.
configure_file(${ZUVI_ROOT}/cmake/zuvi_version.h.in ${CMAKE_BINARY_DIR}/generated/zuvi_version.h
               @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
