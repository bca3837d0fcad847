# Fuzz target of the view database's state-file reader: any contents read as
# one letter (or none) and never more.
korvid_add_fuzzer(tnadb_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/tnadb_state_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/tests/tnadb/tnadb_fake_ns.cpp
  LIBS tnadb korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/tnadb_state)
