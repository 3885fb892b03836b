# The deferring user-name/password plug-in of the server authentication tests.
set(CORVANE_E2E_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/e2e_plugins)
add_library(tp_defer MODULE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/plugins/defer_plugin.c)
target_include_directories(tp_defer PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(tp_defer PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CORVANE_E2E_PLUGIN_DIR}
  C_VISIBILITY_PRESET hidden)
add_dependencies(test_e2e tp_defer)
target_compile_definitions(test_e2e PRIVATE CORVANE_DEFER_PLUGIN="${CORVANE_E2E_PLUGIN_DIR}/tp_defer.so")
