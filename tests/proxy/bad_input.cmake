# Hostile input for the proxy protocols: the components on their own, and the
# item where credentials meet the log.
qv_test(socks_bad_input_tests THREADED SOURCES socks_bad_input_test.cc LIBS qv_proxy)
qv_test(http_bad_input_tests THREADED SOURCES http_bad_input_test.cc LIBS qv_proxy)
qv_test(credentials_bad_input_tests THREADED SOURCES credentials_bad_input_test.cc LIBS qv_proxy)
