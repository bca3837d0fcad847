# The client tools: a library for in-process use and a program.
add_library(korvid_client_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/client_sim.cpp ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp)
target_include_directories(korvid_client_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${KORVID_INCLUDE_DIR})
target_link_libraries(korvid_client_sim PUBLIC korvidplatform Threads::Threads)
korvid_add_program(client_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_sim_main.cpp LIBS korvid_client_sim)
