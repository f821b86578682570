qv_test(tunnel_end_tests THREADED SOURCES tunnel_end_test.cc LIBS qv_proxy qv_mapper qv_net qv_base)
