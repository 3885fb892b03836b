# The daemon tests load the plug-ins built for the plug-in host tests.
add_dependencies(test_e2e tp_config tp_full tp_daemonized)
target_compile_definitions(test_e2e PRIVATE CORVANE_TEST_PLUGIN_DIR="${CORVANE_TEST_PLUGIN_DIR}")
