list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pwgen_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_parse_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_validate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_setup_test.cpp)
list(APPEND QV_UNIT_LIBS qv_conf qv_pwgenerator qv_logging)
# The setup tests read the shipped example configurations.
get_filename_component(QV_CONFIG_TEST_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/config_setup_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "QV_SOURCE_DIR=\"${QV_CONFIG_TEST_ROOT}\"")
