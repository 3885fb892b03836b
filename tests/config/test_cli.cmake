# The target triple the daemon's title line names.
target_compile_definitions(test_config PRIVATE CORVANE_TARGET_FOR_TESTS="${CORVANE_TARGET}")
