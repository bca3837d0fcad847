# The name-space change entry points. The link wraps the view database's
# unlink so that a test can make it fail after a successful link.
korvid_add_test(ns_rpc_change_tests LABELS ns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_change_test.cpp
  LIBS ns_test_support)
target_link_options(ns_rpc_change_tests PRIVATE
  "-Wl,--wrap=_Z14tarn_db_unlinkP14view_build_recP9obj_entryPKcj")
