# Hostile DNS answers over loopback: the client, and the resolver item above it.
qv_test(dns_bad_input_tests THREADED SOURCES dns_bad_input_test.cc LIBS qv_registry qv_resolver qv_net)
