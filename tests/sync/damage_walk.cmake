# Generated trials of damage to the view's database (bytes, pages of zeros,
# files missing, cut or replaced, wrong records) with the user's objects of
# every kind in the view, each recovered by the agent's own start and a
# Restore faulted at one of its write transactions, then checked against the
# server's model and the user's objects. CI runs fixed seeds;
# scripts/update-walk-long runs many. Every seed runs in a process of its own.
korvid_add_test(sync_damage_walk_tests LABELS sync integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/damage_walk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vns_lines.cpp
  LIBS clientops_test_support tnadb_vns_checker)
target_include_directories(sync_damage_walk_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_SOURCE_DIR}/lib/odfs/tarn_agent/lib/ns ${CMAKE_SOURCE_DIR}/tests/agent)
# A few trials run through the agent's process.
if(TARGET tarn_agent)
  add_dependencies(sync_damage_walk_tests tarn_agent)
endif()
# A start after a kill reformats the database: it runs the dumper.
if(TARGET tarn_dumper_1)
  add_dependencies(sync_damage_walk_tests tnadb_dictionary tarn_dumper_1)
endif()
