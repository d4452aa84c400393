# The Windows test program, shared by the MinGW cross check (tests/windows/CMakeLists.txt) and the
# native build (tests/CMakeLists.txt on WIN32): the tests of tests/windows (*_test.cc), the pure
# tests of tests/unit, and the helper programs the tests start (tests/windows/*_child.cc, each its
# own program next to the test program).
set(FX_PURE_UNIT_TESTS cmdline context duration flags json line_reader paths quoting text)

function(fx_add_windows_tests core gtest_main gmock)
  file(GLOB sources CONFIGURE_DEPENDS ${FX_ROOT}/tests/windows/*_test.cc)
  foreach(t IN LISTS FX_PURE_UNIT_TESTS)
    list(APPEND sources ${FX_ROOT}/tests/unit/${t}_test.cc)
  endforeach()
  add_executable(windows_tests ${sources})
  target_include_directories(windows_tests PRIVATE ${FX_ROOT} ${FX_ROOT}/tests)
  target_link_libraries(windows_tests PRIVATE ${core} ${gtest_main} ${gmock})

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
    # Says which style the Linux host has.
    TEST_FILTER "-PathsTest.HostStyleIsPosixHere"
    PROPERTIES TIMEOUT 180)
endfunction()
