# The operation framework: dispatch, validation, replies, item lists and the
# fallbacks without a view; the view's paths in the file system.
korvid_add_test(clientops_framework_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework_request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/framework_view_path_test.cpp
  LIBS clientops_test_support)
# The shared path, metadata and flush functions on a served view (one test
# per process).
korvid_add_test(clientops_framework_view_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework_helpers_test.cpp
  LIBS clientops_test_support)
