# The operation factory of the frame's in-process tests and benchmarks (the
# program installs the client operations' table instead).
add_library(tnagent_test_op STATIC ${CMAKE_CURRENT_LIST_DIR}/TNAgent_Test_Op.cpp)
target_include_directories(tnagent_test_op PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tnagent_test_op PUBLIC tnagent)
