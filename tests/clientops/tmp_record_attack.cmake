# Attacks on the records of the agent's temporary names that still fail;
# built only when asked (-DKORVID_ATTACK_TESTS=ON).
if(KORVID_ATTACK_TESTS)
  korvid_add_test(clientops_tmp_record_attack_tests LABELS clientops
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmp_record_attack_test.cpp
    LIBS clientops_test_support)
endif()
