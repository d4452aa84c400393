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
# A room's internal headers (*_internal.h: the host's part of a facility, one host's helpers) reach
# only the rooms and the tests: the floors above cannot include them.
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

# fx_room(<target> <room> [LINKS <rooms below, libraries>...] [INTERNAL <internal roots below>...]): the
# static library of platform/<room>. Its include root, <build>/room-roots/<room>, holds a link to each
# of its headers but the internal ones (*_internal.h), which are linked in a root of their own,
# <build>/room-roots/<room>-internal, given by the interface library <target>_internal: to the room
# itself, to the rooms that name it under INTERNAL, and to the tests (ferrolux_core). A header added
# later is linked at the next configure (the glob below asks for one).
function(fx_room target room)
  cmake_parse_arguments(R "" "" "LINKS;INTERNAL" ${ARGN})
  set(folder platform/${room})
  fx_folder_sources(sources ${CMAKE_SOURCE_DIR} ${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(public ${CMAKE_BINARY_DIR}/room-roots/${room})
  set(internal ${CMAKE_BINARY_DIR}/room-roots/${room}-internal)
  file(MAKE_DIRECTORY ${public}/${folder} ${internal}/${folder})
  foreach(h IN LISTS headers)
    get_filename_component(name ${h} NAME)
    set(dir ${public})
    if(name MATCHES "_internal\\.h$")
      set(dir ${internal})
    endif()
    if(NOT IS_SYMLINK ${dir}/${folder}/${name})
      file(CREATE_LINK ${h} ${dir}/${folder}/${name} RESULT linked SYMBOLIC)
      if(NOT linked EQUAL 0)
        message(WARNING "no symbolic link for ${folder}/${name} (${linked}): include directions are not checked")
        set(public ${CMAKE_SOURCE_DIR})
        set(internal ${CMAKE_SOURCE_DIR})
        break()
      endif()
    endif()
  endforeach()
  add_library(${target}_internal INTERFACE)
  target_include_directories(${target}_internal INTERFACE ${internal})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${public})
  target_link_libraries(${target} PUBLIC ${R_LINKS} PRIVATE ${target}_internal ${R_INTERNAL})
endfunction()
