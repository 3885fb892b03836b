# The packet-filter test plug-in, loaded by the filter tests with dlopen.
set(CORVANE_PF_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/server_plugins)
add_library(tp_pf MODULE ${CMAKE_CURRENT_SOURCE_DIR}/server/plugins/pf_plugin.c)
target_include_directories(tp_pf PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(tp_pf PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CORVANE_PF_PLUGIN_DIR}
  C_VISIBILITY_PRESET hidden)
add_dependencies(test_server tp_pf)
target_compile_definitions(test_server PRIVATE CORVANE_PF_PLUGIN="${CORVANE_PF_PLUGIN_DIR}/tp_pf.so")
