# Fuzz target of the ks runtime: the command-line splitter, join and flag
# recognition.
korvid_add_fuzzer(ks_runtime_clp SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_runtime_clp.cpp
  LIBS korvidks CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/ks_runtime_clp)
