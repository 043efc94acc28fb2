list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/nixuser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nixgroup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp)
list(APPEND QV_UNIT_LIBS qv_front qv_conf qv_logging)
