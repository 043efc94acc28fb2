list(APPEND QV_CONF_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/funcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_nixuser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_nixgroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_sysauth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_json.cpp)
