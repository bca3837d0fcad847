# View-protocol codecs (lookup reply, full directory reply) against filters
# that rpcgen generates at build time from xdr_rpcgen.x, over the same
# libtirpc memory streams.
find_program(KORVID_RPCGEN rpcgen)
if(KORVID_RPCGEN AND TARGET xdr)
  set(rpcgen_dir "${CMAKE_CURRENT_BINARY_DIR}/xdr_rpcgen")
  add_custom_command(
    OUTPUT "${rpcgen_dir}/xdr_rpcgen.h" "${rpcgen_dir}/xdr_rpcgen_xdr.c"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${rpcgen_dir}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_LIST_DIR}/xdr_rpcgen.x" "${rpcgen_dir}/xdr_rpcgen.x"
    COMMAND ${KORVID_RPCGEN} -h -o xdr_rpcgen.h xdr_rpcgen.x
    COMMAND ${KORVID_RPCGEN} -c -o xdr_rpcgen_xdr.c xdr_rpcgen.x
    WORKING_DIRECTORY "${rpcgen_dir}"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/xdr_rpcgen.x"
    VERBATIM)
  # Generated code: its style is rpcgen's, not ours.
  set_source_files_properties("${rpcgen_dir}/xdr_rpcgen_xdr.c" PROPERTIES COMPILE_OPTIONS "-w")
  korvid_add_benchmark(bench_xdr
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xdr.cpp "${rpcgen_dir}/xdr_rpcgen_xdr.c" "${rpcgen_dir}/xdr_rpcgen.h"
    LIBS xdr korvidtbs korvidks PkgConfig::TIRPC)
  if(TARGET bench_xdr)
    target_include_directories(bench_xdr PRIVATE "${rpcgen_dir}")
  endif()
endif()
