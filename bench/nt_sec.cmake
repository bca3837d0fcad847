# SID and id mapping, and an account record by SID against the password
# database call underneath it.
korvid_add_benchmark(nt_sec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nt_sec.cpp LIBS korvidnt)
