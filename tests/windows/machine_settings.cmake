# Included by CTest after the Windows tests are listed. The tests of the system's proxy change
# settings that every process of the (wine) machine reads: WinHTTP's default configuration and the
# account's Internet settings. Run side by side, one would see the other's, so they take turns.
foreach(t IN LISTS windows_tests_TESTS)
  if(t MATCHES "^WinSystemProxyTest\\.")
    set_tests_properties(${t} PROPERTIES RESOURCE_LOCK windows-machine-proxy-settings)
  endif()
endforeach()
