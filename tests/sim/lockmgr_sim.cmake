# The lock manager of the engine's shared modes: a library for in-process use
# and a program.
add_library(korvid_lockmgr_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/lockmgr_sim.cpp)
target_include_directories(korvid_lockmgr_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${KORVID_INCLUDE_DIR})
target_link_libraries(korvid_lockmgr_sim PUBLIC Threads::Threads)
korvid_add_program(lockmgr_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/lockmgr_sim_main.cpp LIBS korvid_lockmgr_sim)
