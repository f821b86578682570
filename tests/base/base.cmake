qv_test(base_tests
  SOURCES text_test.cc password_test.cc login_backoff_test.cc date_time_format_test.cc log_test.cc
    file_replace_test.cc
  LIBS qv_base)
qv_test(certificate_files_tests SOURCES certificate_files_test.cc LIBS qv_base)
target_compile_definitions(certificate_files_tests PRIVATE QV_CONTACT="${QV_CONTACT}")
