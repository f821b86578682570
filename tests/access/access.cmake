qv_test(access_tests SOURCES access_rules_test.cc LIBS qv_access)
