# One library per folder of src/ (a "room"), and the rule that keeps the
# dependencies running one way.
#
# A room's headers are reached as "<room>/<name>.hpp" only through an include
# root of its own: a folder in the build tree holding one link, named after
# the room, to the room's source folder. A library passes its root on to the
# libraries that link it, so a header of a room that a library does not link
# is not found, and an include against the direction of the dependencies
# fails to compile.
#
# Provides:
#   corvane_room(<room> USES <room>... [LIBS <target>...] [EXCLUDE <file>...]
#                [OBJECT | WHOLE_ARCHIVE])
#       the library corvane_<room> of the room's .cpp files in the current
#       source folder. A room whose files register themselves from static
#       initialisers must keep every file in every program: OBJECT for the
#       top room, which only programs link; WHOLE_ARCHIVE for a room below,
#       which every user then links whole.
#   corvane_room_target(<var> <room>)
#       what to link to use <room>
include_guard(GLOBAL)

function(corvane_room_target var room)
  get_property(whole GLOBAL PROPERTY corvane_whole_archive_rooms)
  if(room IN_LIST whole)
    set(${var} "$<LINK_LIBRARY:WHOLE_ARCHIVE,corvane_${room}>" PARENT_SCOPE)
  else()
    set(${var} corvane_${room} PARENT_SCOPE)
  endif()
endfunction()

function(corvane_room room)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OBJECT;WHOLE_ARCHIVE" "" "USES;LIBS;EXCLUDE")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(skip ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  if(arg_OBJECT)
    add_library(corvane_${room} OBJECT ${sources})
  else()
    add_library(corvane_${room} STATIC ${sources})
  endif()

  set(root ${CMAKE_BINARY_DIR}/include-roots/${room})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${room} SYMBOLIC)
  target_include_directories(corvane_${room} PUBLIC ${root})

  if(arg_WHOLE_ARCHIVE)
    set_property(GLOBAL APPEND PROPERTY corvane_whole_archive_rooms ${room})
  endif()
  set(uses "")
  foreach(used ${arg_USES})
    corvane_room_target(target ${used})
    list(APPEND uses "${target}")
  endforeach()
  target_link_libraries(corvane_${room} PUBLIC ${uses} ${arg_LIBS})
endfunction()
