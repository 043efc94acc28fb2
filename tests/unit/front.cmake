list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/args_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_modify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_drift_test.cpp)
list(APPEND QV_UNIT_LIBS qv_front qv_version util)
