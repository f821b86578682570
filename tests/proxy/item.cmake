qv_test(proxy_item_tests THREADED
  SOURCES proxy_server_test.cc target_rules_test.cc session_line_test.cc
  LIBS qv_proxy)
