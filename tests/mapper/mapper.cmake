qv_test(mapper_tests THREADED
  SOURCES tcp_relay_test.cc udp_relay_test.cc own_address_test.cc port_mapper_test.cc
          session_line_test.cc
  LIBS qv_mapper)
