# Small programs that the system tests and benchmarks run; built with the
# tests into <build>/tests/tools, never installed.
add_executable(fetch_peer ${CMAKE_CURRENT_LIST_DIR}/fetch_peer.cpp)
target_link_libraries(fetch_peer PRIVATE qv_remote qv_sysauth qv_conf qv_logging fmt::fmt)
set_target_properties(fetch_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
add_executable(apply_dirs ${CMAKE_CURRENT_LIST_DIR}/apply_dirs.cpp)
target_link_libraries(apply_dirs PRIVATE qv_sysauth qv_conf qv_logging fmt::fmt)
set_target_properties(apply_dirs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
