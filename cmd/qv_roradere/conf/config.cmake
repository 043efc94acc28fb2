list(APPEND QV_CONF_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/parse_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_yaml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_toml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_remote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_config.cpp)
