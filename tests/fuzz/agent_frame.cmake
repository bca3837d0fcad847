# Fuzz target of the agent frame's readers of outside text: "tarn.conf" and
# ".mounted_vobs" (through remount), with the path and URL editors.
if(TARGET tnagent)
  korvid_add_fuzzer(agent_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_frame_fuzz.cpp
    LIBS tnagent CORPUS ${CMAKE_CURRENT_LIST_DIR}/seeds/agent_frame)
endif()
