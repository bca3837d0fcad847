# Update streams that fail on the way (cut at and inside every part, a
# stall, 401 once, HTTP 500, a failing final status) on the client-operation
# harness: the view keeps its generation number and whole objects, and a
# healthy update then completes it. Every case runs in a process of its own.
korvid_add_test(sync_update_faults_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_faults_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_update_faults_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
