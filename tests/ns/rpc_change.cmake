# The name-space change entry points. The link wraps the view database's
# unlink so that a test can make it fail after a successful link: the calls
# to it must be linked into the test itself.
korvid_add_test(ns_rpc_change_tests LABELS ns OWN_COPY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_change_test.cpp
  LIBS ns_test_support $<$<BOOL:${KORVID_SHARED_INTERNALS}>:$<TARGET_OBJECTS:ns>>)
target_link_options(ns_rpc_change_tests PRIVATE
  "-Wl,--wrap=_Z14tarn_db_unlinkP14view_build_recP9obj_entryPKcj")
