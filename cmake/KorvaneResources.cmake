# korvane_embed_resources(<target> VERSION <a.b.c.d>
#                         [STRINGS Name=Value ...] [RCDATA NAME=file ...] [ICON NAME=file ...])
#
# Builds the resource table of an executable with korvane-rc and puts it into
# the linked file as the ELF section ".korvane.rsrc" (not loaded at run time;
# read from the file by platform/Resources.h). Relative files are taken from
# the calling folder. A changed table or resource file relinks the target, so
# the section never lags behind its sources.
function(korvane_embed_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 KR "" "VERSION" "STRINGS;RCDATA;ICON")
  if(NOT KR_VERSION)
    message(FATAL_ERROR "korvane_embed_resources(${target}): VERSION is required")
  endif()
  if(KR_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "korvane_embed_resources(${target}): unexpected ${KR_UNPARSED_ARGUMENTS}")
  endif()

  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}.korvane-rsrc)
  set(args ${table} --version ${KR_VERSION})
  set(inputs)
  foreach(item IN LISTS KR_STRINGS)
    list(APPEND args --string "${item}")
  endforeach()
  foreach(kind RCDATA ICON)
    string(TOLOWER ${kind} option)
    foreach(item IN LISTS KR_${kind})
      if(NOT item MATCHES "^([^=]+)=(.+)$")
        message(FATAL_ERROR "korvane_embed_resources(${target}): ${kind} needs NAME=file, got ${item}")
      endif()
      set(name ${CMAKE_MATCH_1})
      get_filename_component(file "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND args --${option} "${name}=${file}")
      list(APPEND inputs ${file})
    endforeach()
  endforeach()

  add_custom_command(OUTPUT ${table}
    COMMAND korvane-rc ${args}
    DEPENDS korvane-rc ${inputs}
    COMMENT "Resource table of ${target}"
    VERBATIM)
  add_custom_target(${target}_korvane_rsrc DEPENDS ${table})
  add_dependencies(${target} ${target}_korvane_rsrc)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${table})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section .korvane.rsrc
            --add-section .korvane.rsrc=${table}
            --set-section-flags .korvane.rsrc=noload,readonly
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
