qv_test(net_test
  SOURCES socket_test.cc tcp_server_test.cc
  LIBS qv_net qv_core)
