# The sources of the agent's library (ferrolux_core) for the Windows check (tests/windows/CMakeLists.txt),
# which builds them as one library: every floor folder's sources, picked as the floors' libraries pick
# them (fx_folder_sources in cmake/layers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

function(fx_core_sources outVar root)
  set(all)
  foreach(folder platform plane agent job logstream workspace deploy)
    fx_folder_sources(sources ${root} ${folder})
    list(APPEND all ${sources})
  endforeach()
  set(${outVar} ${all} PARENT_SCOPE)
endfunction()
