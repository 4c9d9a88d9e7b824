# Shared modules carried inside an executable.
#
# korvane_embedded_module(<target> OUTPUT_NAME <file name> ENTRY <symbol> SOURCES <...> LIBRARIES <...>)
#   Builds a shared module that exports only ENTRY. Every static library of
#   ours that it links (directly or through others) is built position
#   independent. Undefined symbols are link errors, so a module never waits
#   for the executable to supply something.
#
# korvane_embed_module(<executable> SECTION <name> MODULE <module target>)
#   Puts the module into the linked executable as the ELF section <name>
#   (not loaded at run time; platform/EmbeddedModule.h loads it from memory).
#   A rebuilt module relinks the executable, so the section never lags.

function(korvane_position_independent target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  get_target_property(done ${target} POSITION_INDEPENDENT_CODE)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(linked ${target} LINK_LIBRARIES)
  if(linked)
    foreach(item IN LISTS linked)
      if(TARGET ${item})
        korvane_position_independent(${item})
      endif()
    endforeach()
  endif()
endfunction()

function(korvane_position_independent_if_target target)
  if(TARGET ${target})
    korvane_position_independent(${target})
  endif()
endfunction()

function(korvane_embedded_module target)
  cmake_parse_arguments(PARSE_ARGV 1 KM "" "OUTPUT_NAME;ENTRY" "SOURCES;LIBRARIES")
  if(NOT KM_OUTPUT_NAME OR NOT KM_ENTRY OR NOT KM_SOURCES)
    message(FATAL_ERROR "korvane_embedded_module(${target}): OUTPUT_NAME, ENTRY and SOURCES are required")
  endif()
  add_library(${target} MODULE ${KM_SOURCES})
  korvane_warnings(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${KM_LIBRARIES})
  # Once every folder is read: libraries of folders added later count too.
  foreach(library IN LISTS KM_LIBRARIES)
    # (the deferred call reads its arguments late, so the name is written in now)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL korvane_position_independent_if_target [[${library}]])")
  endforeach()

  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(WRITE ${exports} "{\n  global: ${KM_ENTRY};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}" "LINKER:-z,defs")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${KM_OUTPUT_NAME} SUFFIX ".so")
endfunction()

function(korvane_embed_module target)
  cmake_parse_arguments(PARSE_ARGV 1 KM "" "SECTION;MODULE" "")
  if(NOT KM_SECTION OR NOT KM_MODULE)
    message(FATAL_ERROR "korvane_embed_module(${target}): SECTION and MODULE are required")
  endif()
  add_dependencies(${target} ${KM_MODULE})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${KM_MODULE}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section ${KM_SECTION}
            --add-section ${KM_SECTION}=$<TARGET_FILE:${KM_MODULE}>
            --set-section-flags ${KM_SECTION}=noload,readonly
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
