qv_test(access_tests THREADED SOURCES access_rules_test.cc LIBS qv_access)
