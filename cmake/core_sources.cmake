# The sources of the agent's library (ferrolux_core): every .cc of its subsystem folders below root,
# with the platform files of the target's kind only (foo_posix.cc, or foo_win32.cc on Windows).
# Shared by the build (CMakeLists.txt) and the Windows check (tests/windows/CMakeLists.txt).
function(fx_core_sources outVar root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${root}/platform/*.cc
    ${root}/plane/*.cc
    ${root}/agent/*.cc
    ${root}/job/*.cc
    ${root}/logstream/*.cc
    ${root}/workspace/*.cc
    ${root}/deploy/*.cc)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cc$")
  endif()
  set(${outVar} ${sources} PARENT_SCOPE)
endfunction()
