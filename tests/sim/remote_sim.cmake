# The simulated remote server: a library for in-process use and a program
# that serves from a fixture file (remote_sim_fixture.txt) for whole-agent runs.
# HTTPS needs the TLS library's headers; without them it serves plain HTTP and
# the TLS tests skip.
find_package(OpenSSL QUIET)
add_library(korvid_remote_sim STATIC ${CMAKE_CURRENT_LIST_DIR}/remote_sim.cpp)
target_include_directories(korvid_remote_sim PUBLIC ${CMAKE_SOURCE_DIR}/tests ${KORVID_INCLUDE_DIR})
target_link_libraries(korvid_remote_sim PUBLIC Threads::Threads)
if(OPENSSL_FOUND)
  target_compile_definitions(korvid_remote_sim PUBLIC KORVID_SIM_TLS=1)
  target_link_libraries(korvid_remote_sim PUBLIC OpenSSL::SSL OpenSSL::Crypto)
else()
  target_compile_definitions(korvid_remote_sim PUBLIC KORVID_SIM_TLS=0)
endif()
korvid_add_program(remote_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_sim_main.cpp
  LIBS korvid_remote_sim)
# The demo fixture's generator lives with the fixtures.
include(${CMAKE_SOURCE_DIR}/tests/fixtures/demo/demo_fixture.cmake)
