# The agent frame: trace and log, catalogues and banners, utilities, server
# settings, configuration and mounted-VOB tables.
korvid_add_test(agent_frame_tests LABELS agent
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/trace_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/msgs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS tnagent)
