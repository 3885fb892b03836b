# The test plug-in of the server's client hooks (client-connect in both forms,
# client-disconnect, learn-address), loaded by test_multi with dlopen.
set(CORVANE_MULTI_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/server_plugins)
add_library(tp_multi_cc MODULE ${CMAKE_CURRENT_SOURCE_DIR}/server/plugins/cc_plugin.c)
target_include_directories(tp_multi_cc PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(tp_multi_cc PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CORVANE_MULTI_PLUGIN_DIR}
  C_VISIBILITY_PRESET hidden)
add_dependencies(test_server tp_multi_cc)
target_compile_definitions(test_server PRIVATE
  CORVANE_MULTI_TEST_PLUGIN="${CORVANE_MULTI_PLUGIN_DIR}/tp_multi_cc.so")
