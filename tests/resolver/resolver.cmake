qv_test(resolver_tests THREADED SOURCES resolver_test.cc LIBS qv_registry qv_resolver)
