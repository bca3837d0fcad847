# StartView, EndView and MkView on the shared harness; every case runs in a
# process of its own (the served view and the thread manager are singletons).
korvid_add_test(clientops_view_mkview_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_mkview_test.cpp
  LIBS clientops_test_support)
korvid_add_test(clientops_view_startview_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_startview_test.cpp
  LIBS clientops_test_support)
# A start that reformats the database runs the dumper.
if(TARGET tarn_dumper_1)
  add_dependencies(clientops_view_startview_tests tnadb_dictionary tarn_dumper_1)
endif()
korvid_add_test(clientops_view_endview_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_endview_test.cpp
  LIBS clientops_test_support)
