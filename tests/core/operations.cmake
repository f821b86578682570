# The running program operated from outside (reload, one gateway per folder,
# signals) and settings saves onto files the user set up.
qv_test(operations_tests SOURCES operations_test.cc settings_save_test.cc LIBS qv_core)
add_dependencies(operations_tests quorvane)
qv_test(reload_tests THREADED SOURCES reload_test.cc LIBS qv_core)
