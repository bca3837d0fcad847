# tarn_agent as a process with its own parts at work (operations, request
# device, view database, name-space caches, banners), and the character-set
# library.
korvid_add_test(system_parts_tests LABELS integration clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_parts_test.cpp
  LIBS clientops_test_support korvidi18n)
target_include_directories(system_parts_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent
                                                      ${CMAKE_SOURCE_DIR}/tests/clientops)
if(TARGET tarn_agent)
  add_dependencies(system_parts_tests tarn_agent tnadb_dictionary)
endif()
