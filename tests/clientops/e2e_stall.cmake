# tarn_agent as a process while the simulated server stalls its replies
# (cleartext with the pool full and a Checkout fetching, every reply, queued
# prefetches): EndView, SIGTERM and Disconnect end the view within seconds.
korvid_add_test(clientops_e2e_stall_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_stall_test.cpp
  LIBS clientops_test_support TIMEOUT 600)
target_include_directories(clientops_e2e_stall_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_stall_tests tarn_agent tnadb_dictionary)
endif()
