# The nt library's hot calls against the plain system calls they wrap.
korvid_add_benchmark(nt_calls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nt_calls.cpp LIBS korvidnt)
