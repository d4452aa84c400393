# The Windows test program (tests/CMakeLists.txt on WIN32, the MinGW cross build and a native one):
# the tests of tests/windows (*_test.cc), the pure tests of tests/unit, and the helper programs the
# tests start (tests/windows/*_child.cc, each its own program next to the test program).
set(FX_PURE_UNIT_TESTS agentlog_file cmdline console_text context duration error flags json line_reader paths private_files
    quoting service text)

function(fx_add_windows_tests core gtest_main gmock)
  file(GLOB sources CONFIGURE_DEPENDS ${FX_ROOT}/tests/windows/*_test.cc)
  foreach(t IN LISTS FX_PURE_UNIT_TESTS)
    list(APPEND sources ${FX_ROOT}/tests/unit/${t}_test.cc)
  endforeach()
  add_executable(windows_tests ${sources})
  target_include_directories(windows_tests PRIVATE ${FX_ROOT} ${FX_ROOT}/tests)
  # version.dll reads the agent's version information back (the agent itself does not import it).
  target_link_libraries(windows_tests PRIVATE ${core} ${gtest_main} ${gmock} version winhttp ws2_32)
  add_dependencies(windows_tests ferrolux-agent)

  file(GLOB children CONFIGURE_DEPENDS ${FX_ROOT}/tests/windows/*_child.cc)
  foreach(c IN LISTS children)
    get_filename_component(name ${c} NAME_WE)
    add_executable(${name} ${c})
    add_dependencies(windows_tests ${name})
    if(MINGW)
      target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  endforeach()
  if(MINGW)
    # No MinGW DLLs for wine to find.
    target_link_options(windows_tests PRIVATE -static -static-libgcc -static-libstdc++)
  endif()

  gtest_discover_tests(windows_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    # Say what the Linux host does.
    TEST_FILTER "-PathsTest.HostStyleIsPosixHere:ConsoleTextTest.TakenAsItComesOffWindows"
    PROPERTIES TIMEOUT 180)
  # After the list above is read: the tests that change the machine's settings take turns.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${FX_ROOT}/tests/windows/machine_settings.cmake)
endfunction()

# The checks of the built programs, and the stand-ins of the whole-agent tests under wine.
function(fx_add_windows_checks)
  # The agent imports Windows system DLLs only: a new dependency cannot slip in a DLL of its own.
  if(CMAKE_OBJDUMP)
    add_test(NAME WindowsProgram.ImportsSystemDllsOnly
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:ferrolux-agent>
                     -P ${FX_ROOT}/tests/windows/check_imports.cmake)
  endif()

  # The recording stand-ins (tests/windows/standins/standin.cc), one program per role, in bin/standins.
  foreach(role powershell git docker ssh)
    add_executable(standin_${role} ${FX_ROOT}/tests/windows/standins/standin.cc)
    set_target_properties(standin_${role} PROPERTIES OUTPUT_NAME ${role}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/standins)
    if(MINGW)
      target_link_options(standin_${role} PRIVATE -municode -static -static-libgcc -static-libstdc++)
    endif()
  endforeach()
  # The service control that wine's sc.exe lacks: pause and continue (scripts/windows-service-check.sh).
  add_executable(service_control ${FX_ROOT}/tests/windows/service_control.cc)
  if(MINGW)
    target_link_options(service_control PRIVATE -municode -static -static-libgcc -static-libstdc++)
  endif()
endfunction()
