list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/logging_line_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_raw_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_socket_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_multi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_file_test.cpp)
list(APPEND QV_UNIT_LIBS qv_logging)
