# The dump program of schema version 2, a stand-in that writes the fixture
# dump tarn_dumper_2.dump: built into bin/ beside tarn_dumper_1, where the
# reformat of a database of schema version 2 looks for it.
korvid_add_program(tarn_dumper_2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarn_dumper_2.cpp)
target_compile_definitions(tarn_dumper_2 PRIVATE TARN_DUMPER_2_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/tarn_dumper_2.dump")
