# Tests of the ks runtime: product set-up, run loop, logs and daemon output,
# command-line parsing, prompts, process spawning and host names.
set(KS_RUNTIME_MAIN ${CMAKE_CURRENT_LIST_DIR}/runtime_main.cpp)

korvid_add_test(ks_runtime_rt_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks)
korvid_add_test(ks_runtime_product_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_product_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks korvidnt)
korvid_add_test(ks_runtime_clp_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_clp_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks korvidnt)
korvid_add_test(ks_runtime_log_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_log_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks)
korvid_add_test(ks_runtime_spawn_test LABELS ks threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_spawn_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks)
korvid_add_test(ks_runtime_prompt_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_prompt_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks korvidnt)
korvid_add_test(ks_runtime_host_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_host_test.cpp ${KS_RUNTIME_MAIN} LIBS korvidks korvidnt)
