# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... [-DEXAMPLE_DIR=...
#       -DCALL_DRIVER=...] -P InstallAndBuild.cmake
# Installs the built archives into WORK_DIR/prefix, builds the consumers
# against that prefix only and runs them: the small one, then (with
# EXAMPLE_DIR and CALL_DRIVER) the example program as the two sides of a
# call through the loopback test service, which the driver starts and stops.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed (${rc}): ${line}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f lib/libVRLKit.a lib/liblumisk.a lib/cmake/VRLKit/VRLKitConfig.cmake
          include/VRLSdwan/Utils/VRLDispatch.h include/VRLSdwan/VRLOption.h include/OXKit/OXKitVersion.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/VRLSdwan/Utils/VRLDispatch.cpp)
  message(FATAL_ERROR "sources were installed with the headers")
endif()

set(launcher)
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_PREFER_CONFIG=ON
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRL_EXAMPLE_DIR=${EXAMPLE_DIR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" ${launcher})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
run(${WORK_DIR}/build/vrl_install_consumer)
if(EXAMPLE_DIR AND CALL_DRIVER)
  run(${CALL_DRIVER} --gtest_brief=1)
endif()
