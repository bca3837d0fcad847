# Fuzz target of the served view's ".tarn" reader.
if(TARGET tnagent)
  korvid_add_fuzzer(agent_view_metadata SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_view_metadata_fuzz.cpp
    LIBS tnagent CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/agent_view_metadata)
endif()
