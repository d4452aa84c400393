# The agent is built as one static library per floor, each linking only the floors below it:
#
#   platform -> plane -> logstream -> workspace, deploy -> job -> agent
#
# The platform floor is itself made of rooms, one static library per folder below platform/, each
# linking only the rooms below it (ferrolux_platform is all of them, for the floors above):
#
#   text -> runtime -> net
#                   -> files -> processes -> service
#
# A floor's headers reach the compiler through an include root of its own in the build folder, which
# holds a link to the floor's source folder. A library sees only its own root and the roots of the
# libraries it links, so a file that includes a header of a floor above its own fails to compile.

# The sources of one folder: every .cc, with the platform files of the target's kind only
# (foo_posix.cc, or foo_win32.cc on Windows).
function(fx_folder_sources outVar root folder)
  file(GLOB sources CONFIGURE_DEPENDS ${root}/${folder}/*.cc)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cc$")
  endif()
  set(${outVar} ${sources} PARENT_SCOPE)
endfunction()

# The include root of one folder: <build>/include-roots/<folder>/<folder> links to the source folder
# (for a room, <build>/include-roots/platform/text/platform/text, so its headers are "platform/text/x.h").
# Where the host cannot make the link (a Windows machine without the right to make symbolic links),
# the source root serves instead and the direction is no longer checked by the compiler.
function(fx_include_root outVar folder)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      message(WARNING "no symbolic link for ${folder}/ (${linked}): include directions are not checked")
      set(root ${CMAKE_SOURCE_DIR})
    endif()
  endif()
  set(${outVar} ${root} PARENT_SCOPE)
endfunction()

# fx_layer(<target> <folder> [LINKS <libraries below>...] [EXCLUDE <regex>]): the static library of
# one floor; EXCLUDE leaves out the sources whose path matches (an entry point of its own).
function(fx_layer target folder)
  cmake_parse_arguments(L "" "EXCLUDE" "LINKS" ${ARGN})
  fx_folder_sources(sources ${CMAKE_SOURCE_DIR} ${folder})
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  fx_include_root(root ${folder})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
