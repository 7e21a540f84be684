# Compiles a binary file into a target as a constant byte array: `diro_embed_binary(target file
# symbol)` defines `extern const BYTE symbol[]` and `extern const UINT32 symbolSize`. The source is
# written at configure time and made again whenever the file changes.
function(diro_embed_binary target file symbol)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE shown)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Made at configure time from ${shown}; do not edit.
#include \"platform/types.h\"

extern const BYTE ${symbol}[] = {
    ${bytes}
};
extern const UINT32 ${symbol}Size = sizeof(${symbol});
")
  target_sources(${target} PRIVATE ${out})
endfunction()
