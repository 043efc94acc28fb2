list(APPEND QV_UNIT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/errs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multierr_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp)
list(APPEND QV_UNIT_LIBS qv_errs qv_multierr qv_paths)
