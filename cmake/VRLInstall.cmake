# `cmake --install` puts the two archives, their headers (rooted paths kept:
# <prefix>/include/VRLSdwan/Utils/...) and a package file in a prefix, so an
# application builds with
#   find_package(VRLKit) ... target_link_libraries(app PRIVATE VRLKit::lumisk)
# The imported archives carry their outside libraries; the package file finds
# them again (the lines registered with vrl_export_dependency).
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(VRL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VRLKit)

install(TARGETS VRLKit lumisk ${VRL_DEP_TARGETS}
  EXPORT VRLKitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT VRLKitTargets
  NAMESPACE VRLKit::
  DESTINATION ${VRL_INSTALL_CMAKEDIR})

# Public headers sit beside their sources: every header of every module.
get_property(_vrl_modules GLOBAL PROPERTY VRL_MODULES)
foreach(_m IN LISTS _vrl_modules)
  get_property(_dirs GLOBAL PROPERTY VRL_MODULE_${_m}_DIRS)
  foreach(_d IN LISTS _dirs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_d}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${_d}
      OPTIONAL
      FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inl"
      PATTERN "darwin" EXCLUDE PATTERN "mac" EXCLUDE)
  endforeach()
  get_property(_files GLOBAL PROPERTY VRL_MODULE_${_m}_FILES)
  foreach(_f IN LISTS _files)
    if(_f MATCHES "\\.(h|hpp|inl)$")
      get_filename_component(_fd ${_f} DIRECTORY)
      install(FILES ${PROJECT_SOURCE_DIR}/${_f} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${_fd})
    endif()
  endforeach()
endforeach()

# Find modules of the project for libraries Debian ships without one.
file(GLOB _vrl_find_modules ${PROJECT_SOURCE_DIR}/cmake/Find*.cmake)
if(_vrl_find_modules)
  install(FILES ${_vrl_find_modules} DESTINATION ${VRL_INSTALL_CMAKEDIR})
endif()

get_property(_vrl_dep_lines GLOBAL PROPERTY VRL_EXPORT_DEPENDENCIES)
list(JOIN _vrl_dep_lines "\n" VRL_CONFIG_DEPENDENCIES)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VRLKitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VRLKitConfig.cmake
  INSTALL_DESTINATION ${VRL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VRLKitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VRLKitConfig.cmake ${PROJECT_BINARY_DIR}/VRLKitConfigVersion.cmake
  DESTINATION ${VRL_INSTALL_CMAKEDIR})
