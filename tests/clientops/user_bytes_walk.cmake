# Every step a file-removing or file-replacing operation announces, found by
# a first run, walked with each user act (saves, writes in place, through a
# held descriptor or a dirty shared mapping, a hard link, a kill), and
# seeded random instants: the user's bytes are never lost nor cached as a
# version (one operation per process). Each kill forks the whole test
# process: under the sanitizers on a loaded machine a case takes minutes
# where it takes seconds alone.
korvid_add_test(clientops_user_bytes_walk_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_bytes_walk_test.cpp
  LIBS clientops_test_support TIMEOUT 360)
