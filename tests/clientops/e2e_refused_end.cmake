# tarn_agent as a process: EndView and Disconnect requests that will not end
# the session (cut short, an unsupported version, a busy VOB, offline) end no
# other client's transfer. Against the driver, client and remote-server
# simulators.
korvid_add_test(clientops_e2e_refused_end_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_refused_end_test.cpp
  LIBS clientops_test_support TIMEOUT 600)
target_include_directories(clientops_e2e_refused_end_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_refused_end_tests tarn_agent tnadb_dictionary)
endif()
