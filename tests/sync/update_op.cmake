# The Update operation on the client-operation harness: its request
# vocabulary, the refusals, the reply once the new generation number is
# published, the waiting surgical update and an end view during the stream.
# Every case runs in a process of its own.
korvid_add_test(sync_update_op_tests LABELS sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_op_test.cpp
  LIBS clientops_test_support)
