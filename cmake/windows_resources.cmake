# The resources linked into ferrolux-agent.exe on Windows (included at file scope from the top-level
# CMakeLists.txt, after the target): the application manifest, the version information from the
# project's version, and the message table of the agent's Event Log source, compiled by the message
# compiler (windmc with MinGW-w64, mc with the Windows SDK). The sources are in packaging/windows/.
enable_language(RC)

set(FX_RES_DIR ${CMAKE_BINARY_DIR}/windows-resources)
set(FX_RES_SRC ${CMAKE_SOURCE_DIR}/packaging/windows)

# Four numbers, as Windows keeps a version: 0.1.0 is 0.1.0.0.
set(fx_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(n "${PROJECT_VERSION_${part}}")
  if(n STREQUAL "")
    set(n 0)
  endif()
  list(APPEND fx_version_parts ${n})
endforeach()
list(JOIN fx_version_parts "." FX_VERSION_DOTS)
list(JOIN fx_version_parts "," FX_VERSION_COMMAS)

set(FX_MANIFEST ${FX_RES_DIR}/ferrolux-agent.manifest)
configure_file(${FX_RES_SRC}/ferrolux-agent.manifest.in ${FX_MANIFEST} @ONLY)

set(FX_MESSAGES_INCLUDE "")
find_program(FX_MESSAGE_COMPILER NAMES ${FERROLUX_MINGW_TRIPLE}-windmc windmc mc)
if(FX_MESSAGE_COMPILER)
  add_custom_command(OUTPUT ${FX_RES_DIR}/event-messages.rc ${FX_RES_DIR}/event-messages.h
                     COMMAND ${FX_MESSAGE_COMPILER} -h ${FX_RES_DIR} -r ${FX_RES_DIR} ${FX_RES_SRC}/event-messages.mc
                     DEPENDS ${FX_RES_SRC}/event-messages.mc
                     COMMENT "Event Log messages")
  set(FX_MESSAGES_INCLUDE "#include \"event-messages.rc\"")
else()
  message(WARNING "no message compiler (windmc, mc): the Event Log shows the agent's events without a message table")
endif()

configure_file(${FX_RES_SRC}/ferrolux-agent.rc.in ${FX_RES_DIR}/ferrolux-agent.rc @ONLY)
target_sources(ferrolux-agent PRIVATE ${FX_RES_DIR}/ferrolux-agent.rc)
set_property(SOURCE ${FX_RES_DIR}/ferrolux-agent.rc PROPERTY INCLUDE_DIRECTORIES ${FX_RES_DIR})
set_property(SOURCE ${FX_RES_DIR}/ferrolux-agent.rc APPEND PROPERTY OBJECT_DEPENDS ${FX_MANIFEST})
if(FX_MESSAGE_COMPILER)
  set_property(SOURCE ${FX_RES_DIR}/ferrolux-agent.rc APPEND PROPERTY OBJECT_DEPENDS ${FX_RES_DIR}/event-messages.rc)
endif()
if(MSVC)
  # The manifest is the resource's; the linker's own would be a second one.
  target_link_options(ferrolux-agent PRIVATE /MANIFEST:NO)
endif()
