list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_scan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_line_formats_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_time_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_local_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_nixuser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs_nixgroup_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_read_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_select_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/export_reader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_tools_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_pool_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_reconcile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_apply_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_import_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_plan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sysauth_dirs_test.cpp)
list(APPEND QV_UNIT_LIBS qv_front qv_sysauth qv_conf qv_logging)
