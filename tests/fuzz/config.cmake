qv_add_fuzz(config_fuzz ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp qv_conf)
