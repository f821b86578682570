# Command line: in-process tests of the switch syntax and end-to-end runs of
# the built program (each test on its own copy, in its own working folder).
qv_test(cli_tests
  SOURCES command_line_test.cc config_test.cc item_commands_test.cc listing_test.cc
    start_test.cc exit_status_test.cc rule_commands_test.cc
    proxy_login_test.cc hostile_run_test.cc
  LIBS qv_cli qv_core)
add_dependencies(cli_tests quorvane)
# The listing test reads the man page that describes it.
target_compile_definitions(cli_tests PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
