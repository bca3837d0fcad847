# Checkin, Mkelem and the clean-ups after a kill against a hostile user,
# server and disk: links, writers by another name, leases refused or absent.
korvid_add_test(clientops_hostile_remover_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_remover_test.cpp
  LIBS clientops_test_support)
