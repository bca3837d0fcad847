# The client-operation tests' harness (clientops_test_support): sandbox, the
# driver and remote-server simulators in-process, the operation table as the
# agent's factory and a view made by an in-process MkView with its driver
# threads. A test executable links it and declares itself as usual:
#   korvid_add_test(clientops_xxx_tests LABELS clientops
#     SOURCES ${CMAKE_CURRENT_LIST_DIR}/xxx_test.cpp LIBS clientops_test_support)
# CTest runs each test case in a process of its own, which the singletons
# (view handler, thread manager, name-space service) need.
add_library(clientops_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/clientops_fixture.cpp)
target_include_directories(clientops_test_support PUBLIC ${KORVID_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests
  ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/lib/odfs/tarn_agent/lib/ns)
target_link_libraries(clientops_test_support PUBLIC tnaops tnasync ns_driver ns tnadb remote_client tnagent
  korvid_remote_sim korvid_lyra_sim korvid_client_sim korvid_test_support korvidks korvidtbs korvidnt
  GTest::gtest Threads::Threads)
# The name-space service's objects go to every test directly (an archive
# would drop the callbacks the view database's archive needs after it).
target_link_libraries(clientops_test_support INTERFACE ${KORVID_NS_OBJECTS})
# The view database reads its dictionary from the build tree.
add_dependencies(clientops_test_support tnadb_dictionary)

# The harness itself: the view made, registered and served by its driver
# threads, and the fallback reply of an unknown root.
korvid_add_test(clientops_harness_tests LABELS clientops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/harness_test.cpp
  LIBS clientops_test_support)
