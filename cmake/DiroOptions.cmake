# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(DIRO_SANITIZE AND DIRO_TSAN)
  message(FATAL_ERROR "DIRO_SANITIZE and DIRO_TSAN cannot be combined")
endif()

if(DIRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(DIRO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Collects the .cpp files of a directory; new files are picked up at the next build.
function(diro_glob_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# A static subsystem library from the sources of the given directories (relative to the
# current source directory); nothing is created while they hold no source yet.
function(diro_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;INCLUDES" ${ARGN})
  set(dirs)
  foreach(d IN LISTS ARG_DIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  diro_glob_sources(srcs ${dirs})
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
  # Links are resolved once every library is defined (diro_resolve_links), because subsystems
  # call one another both ways (the logger and the line encoder, for one).
  foreach(lib IN LISTS ARG_LIBS)
    set_property(GLOBAL APPEND PROPERTY DIRO_PENDING_LINKS "${name}:${lib}")
  endforeach()
endfunction()

# Links each library to those of its dependencies that exist (called at the end of the top level).
function(diro_resolve_links)
  get_property(pairs GLOBAL PROPERTY DIRO_PENDING_LINKS)
  foreach(pair IN LISTS pairs)
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 lib)
    if(TARGET ${name} AND TARGET ${lib})
      target_link_libraries(${name} PUBLIC ${lib})
    endif()
  endforeach()
endfunction()
