qv_test(platform_tests SOURCES thread_safe_test.cc console_test.cc top_level_test.cc main_thread_test.cc LIBS qv_platform)

# Runs the real program pieces in separate processes: the single-instance
# guard and the top-level error report end or hold whole processes.
add_executable(qv_platform_probe ${QV_TEST_DIR}/probe_main.cc)
target_link_libraries(qv_platform_probe PRIVATE qv_platform)
qv_test(platform_process_tests SOURCES process_test.cc LIBS qv_platform)
target_compile_definitions(platform_process_tests PRIVATE
  QV_PLATFORM_PROBE="$<TARGET_FILE:qv_platform_probe>")
add_dependencies(platform_process_tests qv_platform_probe)
