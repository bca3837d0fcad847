# Fuzz target of the dump reader: any bytes as one dump part, to records.
korvid_add_fuzzer(dumper_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumper_read_fuzz.cpp
  LIBS tnadb korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/dumper_read)
