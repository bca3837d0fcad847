# Mkelem, Move, Rmname and MergeDirectory on a served view of the fixture
# model: names flushed and re-read, directories adopted, the user's files
# renamed or turned into cleartext (one test per process).
korvid_add_test(clientops_names_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
  LIBS clientops_test_support)
