qv_test(mapper_tests SOURCES IdMappedPortTCPFix_test.cc PortMapper_test.cc LIBS qv_registry qv_mapper)
