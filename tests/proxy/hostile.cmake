qv_test(proxy_hostile_client_tests THREADED
  SOURCES handshake_timeout_test.cc login_cost_test.cc
  LIBS qv_proxy)
