# The server packet-filter test loads the packet-filter test plug-in.
add_dependencies(test_e2e tp_pf)
target_compile_definitions(test_e2e PRIVATE CORVANE_PF_PLUGIN="${CMAKE_CURRENT_BINARY_DIR}/server_plugins/tp_pf.so")
