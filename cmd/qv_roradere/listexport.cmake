list(APPEND QV_FRONT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/funcs_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_export.cpp)
