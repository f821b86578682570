qv_test(platform_tests SOURCES thread_safe_test.cc LIBS qv_platform)
