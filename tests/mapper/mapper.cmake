qv_test(mapper_tests THREADED SOURCES IdMappedPortTCPFix_test.cc PortMapper_test.cc LIBS qv_registry qv_mapper)
