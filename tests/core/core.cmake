# The runtime above the items: statistics, shutdown, and whole processes
# (start-up with its single-instance guard, main loop and signals).
add_executable(qv_core_probe ${QV_TEST_DIR}/core_probe.cc)
target_link_libraries(qv_core_probe PRIVATE qv_core)
qv_test(core_runtime_tests SOURCES runtime_test.cc LIBS qv_core)
target_compile_definitions(core_runtime_tests PRIVATE
  QV_CORE_PROBE="$<TARGET_FILE:qv_core_probe>")
add_dependencies(core_runtime_tests qv_core_probe quorvane)
# The metrics endpoint against real traffic through a port mapper, and
# checked by promtool when it is installed.
qv_test(metrics_tests THREADED SOURCES metrics_test.cc LIBS qv_core)
add_dependencies(metrics_tests quorvane)
