qv_test(resolver_tests THREADED SOURCES resolver_test.cc LIBS qv_core qv_resolver)
# Hostile DNS answers over loopback: the client, and the resolver item above it.
qv_test(dns_bad_input_tests THREADED SOURCES dns_bad_input_test.cc LIBS qv_core qv_resolver qv_net)
