# mbedTLS 2.28, fetched by third_party/mbedtls/fetch into MBEDTLS_SOURCE_DIR and built here as
# one static library, diro_mbedtls, with our configuration header.
set(MBEDTLS_SOURCE_DIR "" CACHE PATH "mbedTLS source tree unpacked by third_party/mbedtls/fetch")

if(NOT MBEDTLS_SOURCE_DIR)
  message(FATAL_ERROR
    "MBEDTLS_SOURCE_DIR is not set. Run `make mbedtls` (or `bash third_party/mbedtls/fetch DIR`) "
    "and configure with -DMBEDTLS_SOURCE_DIR=DIR.")
endif()
if(NOT EXISTS "${MBEDTLS_SOURCE_DIR}/include/mbedtls/ssl.h"
   OR NOT EXISTS "${MBEDTLS_SOURCE_DIR}/library/ssl_tls.c")
  message(FATAL_ERROR
    "MBEDTLS_SOURCE_DIR (${MBEDTLS_SOURCE_DIR}) holds no mbedTLS source tree. Run `make mbedtls` "
    "(or `bash third_party/mbedtls/fetch ${MBEDTLS_SOURCE_DIR}`) first.")
endif()
if(NOT EXISTS "${MBEDTLS_SOURCE_DIR}/.diro-mbedtls-stamp")
  message(FATAL_ERROR
    "MBEDTLS_SOURCE_DIR (${MBEDTLS_SOURCE_DIR}) was not prepared by third_party/mbedtls/fetch "
    "(its stamp file is missing). Run `make mbedtls` first.")
endif()

file(GLOB DIRO_MBEDTLS_SOURCES CONFIGURE_DEPENDS "${MBEDTLS_SOURCE_DIR}/library/*.c")

add_library(diro_mbedtls STATIC ${DIRO_MBEDTLS_SOURCES})
target_include_directories(diro_mbedtls
  PUBLIC "${MBEDTLS_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/third_party/mbedtls"
  PRIVATE "${MBEDTLS_SOURCE_DIR}/library")
target_compile_definitions(diro_mbedtls PUBLIC MBEDTLS_CONFIG_FILE="diro_mbedtls_config.h")
# Third-party code: its warnings must not fail or clutter our build.
target_compile_options(diro_mbedtls PRIVATE -w)
set_target_properties(diro_mbedtls PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_STANDARD 99
  C_EXTENSIONS ON)
