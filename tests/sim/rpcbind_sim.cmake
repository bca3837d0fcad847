# The RPC binder simulator: a library served in-process by the ks server core.
add_library(korvid_rpcbind_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/rpcbind_sim.cpp)
target_include_directories(korvid_rpcbind_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${KORVID_INCLUDE_DIR})
target_link_libraries(korvid_rpcbind_sim PUBLIC korvidks PkgConfig::TIRPC Threads::Threads)
