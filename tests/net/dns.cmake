qv_test(dns_client_tests THREADED SOURCES dns_client_test.cc LIBS qv_net)
