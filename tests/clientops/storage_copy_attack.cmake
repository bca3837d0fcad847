# StartView and the requests after it on a view storage that shares files
# with a copy (made of hard links, of one file only, or inside the storage),
# or whose own files were replaced by links, pipes or directories: every
# refusal names the file and why, and nothing reaches the copy.
korvid_add_test(clientops_storage_copy_attack_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_copy_attack_test.cpp
  LIBS clientops_test_support)
if(TARGET tarn_dumper_1)
  add_dependencies(clientops_storage_copy_attack_tests tnadb_dictionary tarn_dumper_1)
endif()
# The same through tarn_agent as a process, against the driver, client and
# remote-server simulators: a copy made while the view is served, a start
# not stopped by a directory at the metadata file's temporary name.
korvid_add_test(clientops_e2e_storage_copy_attack_tests LABELS clientops integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_storage_copy_attack_test.cpp
  LIBS clientops_test_support)
target_include_directories(clientops_e2e_storage_copy_attack_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent)
if(TARGET tarn_agent)
  add_dependencies(clientops_e2e_storage_copy_attack_tests tarn_agent tnadb_dictionary tarn_dumper_1)
endif()
