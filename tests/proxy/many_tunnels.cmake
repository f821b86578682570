# Thousands of tunnels at once through the mapper and proxy items: the
# threads they share, and what stopping or dropping an item gives back.
qv_test(many_tunnels_tests THREADED SOURCES many_tunnels_test.cc LIBS qv_proxy qv_mapper qv_net qv_base)
