# VNS update threads on separate VOBs against a reader.
korvid_add_test(tnadb_vns_thread_tests
  LABELS tnadb threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vns_threads_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tnadb_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tnadb_fake_ns.cpp
  LIBS tnadb tnadb_vns_checker korvidnt)
add_dependencies(tnadb_vns_thread_tests tnadb_dictionary)
