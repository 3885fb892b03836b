# Test plug-ins: shared objects that the plug-in host tests load with dlopen.
# Under CORVANE_SANITIZE they get the same sanitizer flags as the test binary,
# so they share its (dynamically linked) sanitizer runtime.
set(CORVANE_TEST_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/plugins)

function(corvane_test_plugin name source)
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/core/plugins/${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  # Hidden by default: only what the plug-in header exports must be found.
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CORVANE_TEST_PLUGIN_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  add_dependencies(test_core ${name})
endfunction()

corvane_test_plugin(tp_full test_plugin.c TP_MIN_VERSION=2)
corvane_test_plugin(tp_config test_plugin.c TP_INIT_POINT=1)
corvane_test_plugin(tp_daemonized test_plugin.c TP_INIT_POINT=3)
corvane_test_plugin(tp_badpoint test_plugin.c TP_INIT_POINT=7)
corvane_test_plugin(tp_v1 test_plugin.c TP_V1_ONLY)
corvane_test_plugin(tp_noclose test_plugin.c TP_NO_CLOSE)
corvane_test_plugin(tp_noopen test_plugin.c TP_NO_OPEN)
corvane_test_plugin(tp_nofunc test_plugin.c TP_NO_FUNC)
corvane_test_plugin(tp_version3 test_plugin.c TP_MIN_VERSION=3)
corvane_test_plugin(tp_cpp test_plugin_cpp.cpp)

target_compile_definitions(test_core PRIVATE CORVANE_TEST_PLUGIN_DIR="${CORVANE_TEST_PLUGIN_DIR}")
