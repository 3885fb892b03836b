# The verification plug-in of the TLS tests, loaded with dlopen.
set(CORVANE_TLS_TEST_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/crypto_plugins)
add_library(tls_auth_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/crypto/plugins/tls_auth_plugin.c)
target_include_directories(tls_auth_plugin PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(tls_auth_plugin PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CORVANE_TLS_TEST_PLUGIN_DIR}
  C_VISIBILITY_PRESET hidden)
add_dependencies(test_crypto tls_auth_plugin)
target_compile_definitions(test_crypto PRIVATE
  CORVANE_TLS_TEST_PLUGIN="${CORVANE_TLS_TEST_PLUGIN_DIR}/tls_auth_plugin.so")
