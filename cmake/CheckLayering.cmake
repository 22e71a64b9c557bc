# Checks the layering of orvo/: every #include of a header under orvo/ in
# every file there must be one that the including file's subsystem may use.
#
#   cmake -DROOMS=<table> -DSOURCE_DIR=<tree> -P cmake/CheckLayering.cmake
#
# ROOMS is the table that orvo_layering_test (cmake/Subsystem.cmake) writes:
# each subsystem's folder, DEPS and TEST_DEPS. A file belongs to the
# subsystem whose folder holds it most closely; its test code is its
# *_test.cpp files and whatever is in a testing/ or testdata/ folder.
#
#   - A file may include every header of its own subsystem, except that
#     only test code includes a testing/ header.
#   - It may include the public headers (those of the folder itself, not of
#     internal/, testing/ or testdata/) of the subsystems its DEPS name,
#     directly or through their own DEPS. The internal/ headers of a room of
#     a layer (orvo/platform/<room>/internal/) serve the layer's other rooms
#     as well, on the same terms.
#   - Test code may include also orvo/testing/ and the public headers of
#     what TEST_DEPS reaches, and their testing/ headers too.
#   - A file under orvo/ outside every subsystem's folder is refused, unless
#     it is orvo/testing/ itself, which includes nothing else of orvo/.
#
# The linker alone would not see a header used without a function of its
# library, nor would the compiler, which is given the root of the tree.
# Every fault is printed, one per line, "<file>: <reason>"; the script
# fails when there is any.
cmake_minimum_required(VERSION 3.25)

foreach(setting ROOMS SOURCE_DIR)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "CheckLayering.cmake needs -D${setting}=...")
  endif()
endforeach()
include(${ROOMS})

# The subsystems that `roots` reach through the DEPS of each, themselves
# included.
function(reach roots out)
  set(reached)
  set(pending ${roots})
  while(pending)
    list(POP_FRONT pending room)
    if(room IN_LIST reached)
      continue()
    endif()
    list(APPEND reached ${room})
    list(APPEND pending ${orvo_room_${room}_deps})
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# The subsystem whose folder holds `path` most closely, or "" for none; and
# the rest of the path below that folder.
function(room_of path room_out rest_out)
  set(best "")
  set(best_length 0)
  foreach(room IN LISTS orvo_rooms)
    set(folder "${orvo_room_${room}_folder}/")
    string(LENGTH "${folder}" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL folder AND length GREATER best_length)
      set(best ${room})
      set(best_length ${length})
    endif()
  endforeach()
  string(SUBSTRING "${path}" ${best_length} -1 rest)
  set(${room_out} "${best}" PARENT_SCOPE)
  set(${rest_out} "${rest}" PARENT_SCOPE)
endfunction()

# Whether `room` may use the internal/ headers of `used`: both are rooms of
# one layer, a folder below orvo/.
function(shares_layer room used out)
  get_filename_component(layer "${orvo_room_${room}_folder}" DIRECTORY)
  get_filename_component(used_layer "${orvo_room_${used}_folder}" DIRECTORY)
  if(layer STREQUAL used_layer AND NOT layer STREQUAL "orvo")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(is_test_code rest out)
  if(rest MATCHES "_test\\.cpp$" OR rest MATCHES "(^|/)(testing|testdata)/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(room IN LISTS orvo_rooms)
  reach("${room}" orvo_room_${room}_reach)
  reach("${room};${orvo_room_${room}_test_deps}" orvo_room_${room}_test_reach)
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
  ${SOURCE_DIR}/orvo/*.cpp ${SOURCE_DIR}/orvo/*.hpp ${SOURCE_DIR}/orvo/*.h)
list(SORT files)
set(faults)
foreach(file IN LISTS files)
  room_of("${file}" room rest)
  if(room STREQUAL "")
    string(FIND "${file}" "orvo/testing/" at)
    if(NOT at EQUAL 0)
      list(APPEND faults "${file}: lies in no subsystem's folder (no orvo_subsystem call)")
      continue()
    endif()
    set(test_code TRUE)
  else()
    is_test_code("${rest}" test_code)
  endif()

  file(STRINGS ${SOURCE_DIR}/${file} includes
    REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]orvo/[^>\"]*[>\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"](orvo/[^>\"]*)[>\"].*$" "\\1"
      header "${line}")
    room_of("${header}" used used_rest)
    string(FIND "${used_rest}" "/" slash)
    set(private FALSE)
    if(NOT slash EQUAL -1 AND NOT used STREQUAL "")
      set(private TRUE)
      if(used_rest MATCHES "^internal/" AND NOT room STREQUAL "")
        shares_layer(${room} ${used} layer_internal)
        if(layer_internal)
          set(private FALSE)
        endif()
      endif()
    endif()
    set(testing_header FALSE)
    if(used_rest MATCHES "^testing/")
      set(testing_header TRUE)
    endif()

    set(why "")
    if(room STREQUAL "")
      if(NOT header MATCHES "^orvo/testing/")
        set(why "orvo/testing/ includes nothing else of orvo/")
      endif()
    elseif(used STREQUAL "")
      if(NOT header MATCHES "^orvo/testing/")
        set(why "no subsystem's folder holds it")
      elseif(NOT test_code)
        set(why "only test code includes orvo/testing/")
      endif()
    elseif(used STREQUAL room)
      if(testing_header AND NOT test_code)
        set(why "only test code includes a testing/ header")
      endif()
    elseif(test_code)
      if(NOT used IN_LIST orvo_room_${room}_test_reach)
        set(why "${room} names ${used} in neither DEPS nor TEST_DEPS, nor does what they name")
      elseif(private AND NOT testing_header)
        set(why "a header of ${used} that is private to it")
      endif()
    elseif(NOT used IN_LIST orvo_room_${room}_reach)
      if(used IN_LIST orvo_room_${room}_test_reach)
        set(why "${used} is in the TEST_DEPS of ${room}, for its tests alone")
      else()
        set(why "${room} names ${used} in no DEPS, nor does what it names")
      endif()
    elseif(private)
      set(why "a header of ${used} that is private to it")
    endif()
    if(why)
      list(APPEND faults "${file}: includes ${header}: ${why}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  list(JOIN faults "\n" report)
  message("${report}")
  message(FATAL_ERROR "layering: ${count} includes or files break the layering")
endif()
list(LENGTH files count)
message(STATUS "layering: the includes of ${count} files keep to their subsystems' DEPS")
