qv_test(net_test THREADED
  SOURCES socket_test.cc connection_test.cc relay_test.cc tcp_server_test.cc tcp_client_test.cc
          tls_test.cc udp_server_test.cc session_record_test.cc
  LIBS qv_net qv_base)
