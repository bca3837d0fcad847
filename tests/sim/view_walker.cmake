# The file walker over a view's request device goes with the driver simulator.
target_sources(korvid_lyra_sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/view_walker.cpp)
