# The demo: the whole system's run as scenario steps (a library), the
# tarn_demo program scripts/run runs, and the system test over the same steps.
add_library(korvid_system_demo STATIC ${CMAKE_CURRENT_LIST_DIR}/system_demo.cpp)
target_include_directories(korvid_system_demo PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${KORVID_INCLUDE_DIR})
target_link_libraries(korvid_system_demo PUBLIC korvid_demo_fixture korvid_client_sim korvid_lyra_sim
  korvid_remote_sim korvidnt)
korvid_add_program(tarn_demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarn_demo_main.cpp LIBS korvid_system_demo)
if(TARGET tarn_agent)
  add_dependencies(tarn_demo tarn_agent tnadb_dictionary)
endif()

korvid_add_test(system_demo_tests LABELS integration clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_demo_test.cpp
  LIBS korvid_system_demo korvid_test_support)
if(TARGET tarn_agent)
  add_dependencies(system_demo_tests tarn_agent tnadb_dictionary)
endif()
