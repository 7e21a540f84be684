# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

option(DIRO_LTO "Link-time optimisation of the algorithm libraries in the optimised builds" ON)

if(DIRO_SANITIZE AND DIRO_TSAN)
  message(FATAL_ERROR "DIRO_SANITIZE and DIRO_TSAN cannot be combined")
endif()

if(DIRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build: clang's libFuzzer instrumentation on everything (the fuzz targets link its
# runtime themselves), with the address and undefined-behaviour checks.
if(DIRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DIRO_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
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
# current source directory), less the files named under EXCLUDE, plus those under SOURCES. It links
# the libraries under LIBS, which must lie below it and be defined already: the library graph has
# no cycle. Nothing is created while the directories hold no source yet.
function(diro_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;SOURCES;EXCLUDE;LIBS;INCLUDES" ${ARGN})
  set(dirs)
  foreach(d IN LISTS ARG_DIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  diro_glob_sources(srcs ${dirs})
  foreach(f IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  foreach(f IN LISTS ARG_SOURCES)
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "${name} links ${lib}, which is not defined before it")
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()
