foreach(target passwd shadow group gshadow export)
  qv_add_fuzz(sysauth_fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/sysauth_fuzz_${target}.cpp qv_conf)
endforeach()
