# Tests of the library's pointer stacks.
korvid_add_test(ks_stack_test LABELS ks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_test.cpp LIBS korvidks)
