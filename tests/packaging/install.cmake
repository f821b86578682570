# Installation: `cmake --install` into a staging root, the installed files,
# the unit, the installed program serving, and the user documentation naming
# every switch, variable and settings key the program has.
qv_test(install_tests SOURCES install_test.cc LIBS qv_base)
target_compile_definitions(install_tests PRIVATE
  QV_CMAKE_COMMAND="${CMAKE_COMMAND}"
  QV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}")
add_dependencies(install_tests quorvane man_page)
