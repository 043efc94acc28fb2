list(APPEND QV_FRONT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/funcs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setuid.cpp
  # TEMPORARY: operations not written yet (see the file).
  ${CMAKE_CURRENT_LIST_DIR}/funcs_pending.cpp)
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/listexport.cmake)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/funcs_pending.cpp PROPERTIES
    COMPILE_DEFINITIONS QV_PENDING_LISTEXPORT)
endif()
