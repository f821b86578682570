# Item operations in-process: named values, defaults, the conflict walk and
# the order of rules.
qv_test(item_operations_tests SOURCES item_operations_test.cc LIBS qv_core)
