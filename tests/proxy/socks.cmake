qv_test(socks_tests THREADED
  SOURCES socks_refusal_test.cc socks_connect_test.cc socks_bind_test.cc socks_curl_test.cc
  LIBS qv_proxy)
