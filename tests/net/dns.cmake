qv_test(dns_client_tests SOURCES dns_client_test.cc LIBS qv_net)
