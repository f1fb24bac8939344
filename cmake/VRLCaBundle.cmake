# The kit trusts only its own root list. It is taken at build time from
# Debian's ca-certificates (the Mozilla roots) and compiled into VRLKit as
# the data `acca_bundle` / `acca_bundle_size`; the system's certificate
# locations are never read at run time. It belongs to the HTTP module.
set(VRL_CA_SOURCE_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Directory of PEM root certificates compiled into the kit")
file(GLOB VRL_CA_FILES CONFIGURE_DEPENDS "${VRL_CA_SOURCE_DIR}/*.crt")
if(NOT VRL_CA_FILES)
  message(FATAL_ERROR "No root certificates in ${VRL_CA_SOURCE_DIR} (install ca-certificates)")
endif()
list(SORT VRL_CA_FILES)
set(VRL_CA_BUNDLE_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/acca_bundle.cpp)
set(VRL_CA_LIST_FILE ${CMAKE_CURRENT_BINARY_DIR}/generated/acca_bundle.list)
string(REPLACE ";" "\n" _vrl_ca_lines "${VRL_CA_FILES}")
file(WRITE ${VRL_CA_LIST_FILE}.in "${_vrl_ca_lines}\n")
configure_file(${VRL_CA_LIST_FILE}.in ${VRL_CA_LIST_FILE} COPYONLY)
add_custom_command(
  OUTPUT ${VRL_CA_BUNDLE_CPP}
  COMMAND ${CMAKE_COMMAND} -DLIST=${VRL_CA_LIST_FILE} -DOUT=${VRL_CA_BUNDLE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/VRLCaBundleGen.cmake
  DEPENDS ${VRL_CA_FILES} ${VRL_CA_LIST_FILE} ${CMAKE_CURRENT_LIST_DIR}/VRLCaBundleGen.cmake
  COMMENT "Generating the built-in root certificate list"
  VERBATIM)
target_sources(vrl_http PRIVATE ${VRL_CA_BUNDLE_CPP})
