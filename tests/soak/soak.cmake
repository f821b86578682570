# The soak test has its own main (for --soak_seconds and friends), so it is
# built here rather than through qv_test.
add_executable(soak_test ${QV_TEST_DIR}/soak_test.cc)
target_link_libraries(soak_test PRIVATE qv_core qv_proxy qv_mapper qv_test_support
                      GTest::gtest OpenSSL::Crypto)
gtest_discover_tests(soak_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS threaded)
set_property(GLOBAL APPEND PROPERTY QV_THREADED_TESTS soak_test)
