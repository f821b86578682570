# The settings file: the parser and writer in-process, the reader's rules and
# the saved bytes through runs of the built program.
qv_test(settings_tests
  SOURCES settings_read_test.cc settings_write_test.cc
  LIBS qv_core qv_cli)
add_dependencies(settings_tests quorvane)
