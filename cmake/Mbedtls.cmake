# mbedTLS is fetched by third_party/mbedtls/fetch and built here with our configuration.
# (Filled in by the mbedTLS build; until then no diro_mbedtls target exists.)
