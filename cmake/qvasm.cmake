# qvasm.cmake: assembling .qvs sources in a CMake project.
#
#   find_package(qvasm REQUIRED)         # or include(/usr/share/cmake/qvasm/qvasm.cmake)
#   qvasm_add_object(hello hello.qvs)    # target hello builds hello.qvo
#   qvasm_add_object(table table.qvs OUTPUT table.qvo LISTING table.lst OPTIONS -x -b 200)
#
# qvasm_add_object(<target> <source.qvs> [OUTPUT <object>] [LISTING <listing>]
#                  [OPTIONS <option>...])
# adds a target, built by default, whose object file is written in the build
# directory (OUTPUT, default <source name>.qvo there), with a listing when
# LISTING names one. Relative names are taken in the current build directory.
#
# A run of qvasm that finds errors still writes a complete object file (its
# exit status is the number of errors). So that the build does not take
# such an object for an up-to-date one, the object is written under a
# temporary name and renamed only when qvasm succeeds: after a failure the
# object is missing or older than its source, and the next build fails again
# until the source is fixed.
#
# QVASM_EXECUTABLE names the assembler: by default the qvasm of this
# installation, else the first on the PATH.

if(NOT QVASM_EXECUTABLE)
  find_program(QVASM_EXECUTABLE qvasm
    HINTS "${CMAKE_CURRENT_LIST_DIR}/../../../bin"
    DOC "the qvasm assembler")
endif()

function(qvasm_add_object target source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "OUTPUT;LISTING" "OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qvasm_add_object: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT QVASM_EXECUTABLE)
    message(FATAL_ERROR "qvasm_add_object: qvasm not found; set QVASM_EXECUTABLE")
  endif()
  get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT arg_OUTPUT)
    get_filename_component(name "${source}" NAME_WLE)
    set(arg_OUTPUT "${name}.qvo")
  endif()
  get_filename_component(object "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(outputs "${object}")
  set(listing_options "")
  if(arg_LISTING)
    get_filename_component(listing "${arg_LISTING}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND outputs "${listing}")
    set(listing_options -l "${listing}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${QVASM_EXECUTABLE}" ${arg_OPTIONS} ${listing_options} -o "${object}.part" "${source}"
    COMMAND "${CMAKE_COMMAND}" -E rename "${object}.part" "${object}"
    DEPENDS "${source}" "${QVASM_EXECUTABLE}"
    COMMENT "Assembling ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
  set_property(TARGET ${target} PROPERTY QVASM_OBJECT "${object}")
endfunction()
