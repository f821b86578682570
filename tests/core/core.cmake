qv_test(core_tests
  SOURCES helpers_test.cc password_test.cc date_time_format_test.cc log_test.cc
  LIBS qv_core)
