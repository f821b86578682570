qv_test(connect_watch_tests THREADED SOURCES connect_watch_test.cc LIBS qv_net qv_proxy qv_mapper qv_base)
