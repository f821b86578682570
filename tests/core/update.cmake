qv_test(update_tests SOURCES update_check_test.cc LIBS qv_core OpenSSL::SSL OpenSSL::Crypto)
# The expected log line names the same contact address as the program.
target_compile_definitions(update_tests PRIVATE QV_CONTACT="${QV_CONTACT}")
