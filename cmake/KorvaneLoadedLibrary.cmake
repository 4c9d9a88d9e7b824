# Libraries that the executables load when first needed (platform/LoadedLibrary.h)
# rather than link: only their headers are used at build time.
#
# korvane_loaded_library(<target> <imported target> <definition>)
#   Gives <target> the headers of <imported target> (a pkg-config target)
#   and defines <definition> as the soname of its library, which is what
#   the dynamic loader looks for, as it would for a linked library.

function(korvane_loaded_library target imported definition)
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${target} SYSTEM PRIVATE ${includes})
  endif()
  get_target_property(options ${imported} INTERFACE_COMPILE_OPTIONS)
  if(options)
    target_compile_options(${target} PRIVATE ${options})
  endif()
  get_target_property(libraries ${imported} INTERFACE_LINK_LIBRARIES)
  set(soname "")
  foreach(library IN LISTS libraries)
    if(EXISTS "${library}")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${library}" OUTPUT_VARIABLE dump ERROR_QUIET
                      RESULT_VARIABLE failed)
      if(NOT failed AND dump MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
        set(soname ${CMAKE_MATCH_1})
        break()
      endif()
    endif()
  endforeach()
  if(NOT soname)
    message(FATAL_ERROR "No soname found for ${imported} (${libraries}).")
  endif()
  target_compile_definitions(${target} PRIVATE ${definition}="${soname}")
endfunction()
