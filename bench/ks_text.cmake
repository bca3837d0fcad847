# String-keyed hash tables against std::unordered_map<std::string_view, ...>.
korvid_add_benchmark(ks_text_hash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_text_hash.cpp
  LIBS korvidks)
