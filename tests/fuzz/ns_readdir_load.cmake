# Fuzz target of a listing's load from the view database: arbitrary chunks of
# directory records, as a failing disk or a damaged database could give them.
if(TARGET ns)
  korvid_add_fuzzer(ns_readdir_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns_readdir_load_fuzz.cpp
    LIBS ns CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ns_readdir_load FUZZ_ARGS -max_len=16384)
endif()
