# Hostile settings files and saves that fail, in-process and through the built
# program (run under a file size limit).
qv_test(settings_bad_input_tests SOURCES settings_bad_input_test.cc LIBS qv_core qv_cli)
add_dependencies(settings_bad_input_tests quorvane)
