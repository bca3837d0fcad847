# The client operations' file steps in the view after the directory check,
# on a served view of the fixture model: a directory swapped for a link at
# each later step, a rename made to fail after the copy, a user's file named
# like the agent's temporary files.
korvid_add_test(clientops_view_files_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_files_test.cpp
  LIBS clientops_test_support)
