qv_test(http_proxy_tests THREADED
  SOURCES http_relay_test.cc http_tunnel_test.cc http_commands_test.cc
  LIBS qv_proxy)
