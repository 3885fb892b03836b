# The allocation counter of the net tests, to show the packet road makes none.
target_sources(test_engine PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net/test_alloc_count.cpp)
