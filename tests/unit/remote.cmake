list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/remote_hostkey_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_command_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_connect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/remote_decode_test.cpp)
list(APPEND QV_UNIT_LIBS qv_remote qv_sysauth qv_conf qv_logging)
# The test driver of the peer system tests, built with the tests.
include(${CMAKE_CURRENT_LIST_DIR}/../tools/tools.cmake)
