# Fails unless every shared library that PROGRAM names (readelf's NEEDED entries) is one of the few
# the Linux agent is meant to load: libcurl with the zstd library it loads anyway, and the C library.
# Each further one (Debian's libarchive brings ten: libxml2 with ICU and the shared C++ runtime,
# nettle, acl, ...) stays mapped in a process that waits for work for months.
# Run as: cmake -DREADELF=... -DPROGRAM=... -P check_needed.cmake
cmake_minimum_required(VERSION 3.22)
set(allowed libcurl.so.4 libzstd.so.1 libc.so.6 ld-linux-x86-64.so.2)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed (${rc})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\r\n]*\\[[^]\r\n]+\\]" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no NEEDED entries in ${PROGRAM}: not a dynamically linked program?")
endif()
set(bad)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" lib "${line}")
  message(STATUS "needs ${lib}")
  if(NOT lib IN_LIST allowed)
    list(APPEND bad ${lib})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${PROGRAM} loads libraries beyond ${allowed}: ${bad}")
endif()
