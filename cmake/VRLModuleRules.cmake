# Helpers behind cmake/VRLModules.cmake: one target per module, the checks
# that keep the module graph as declared, and the two archives made from the
# modules.
#
# A module is an OBJECT library named vrl_<module> over every source of its
# folders (collected again whenever a file appears or goes). A module whose
# folders hold no source yet is an INTERFACE target, so folders may be added
# later without an edit here. Each archive links its modules' objects.
include_guard(GLOBAL)

# Folders other than Linux platform layers never build.
set(VRL_FOREIGN_PLATFORM_REGEX "/platform/(darwin|mac)/")

# The one include root of every module: the repository root, plus the
# directory of generated include files. Installed headers keep the same
# rooted paths under <prefix>/include.
add_library(vrl_includes INTERFACE)
target_include_directories(vrl_includes INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)

function(_vrl_regex_escape out text)
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# vrl_add_module(<name> LIBRARY <VRLKit|lumisk> DIRS <folder>...
#                [FILES <file>...] [DEPS <module>...]
#                [PUBLIC_LIBS <target>...] [PRIVATE_LIBS <target>...]
#                [PUBLIC_HEADERS <header>...] [PORTS <Owner::slot>...])
#
# DIRS are folders from the repository root; a folder nested in another
# module's folder belongs to that module (the longest folder wins). FILES
# adds loose files. DEPS lists every module this one may use; each must be
# declared before it, so the graph cannot hold a cycle. PUBLIC_LIBS are the
# outside libraries the module's headers expose; PRIVATE_LIBS those only its
# sources call. PUBLIC_HEADERS, the headers other modules may include, is
# read by scripts/check_layering.py. PORTS names each port or hook the
# module leaves for a higher module to fill, as Owner::slot with Owner a
# class or header of this module (VRLVideoEngine::m_decoderImplFactory,
# FFmpegLogBridge::callback); the assembly of the client stacks must fill
# every one, and its test reads the list from the generated
# VRLDeclaredPorts.inc.
function(vrl_add_module name)
  cmake_parse_arguments(M "" "LIBRARY" "DIRS;FILES;DEPS;PUBLIC_LIBS;PRIVATE_LIBS;PUBLIC_HEADERS;PORTS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vrl_add_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT M_LIBRARY MATCHES "^(VRLKit|lumisk)$")
    message(FATAL_ERROR "vrl_add_module(${name}): LIBRARY must be VRLKit or lumisk")
  endif()
  get_property(known GLOBAL PROPERTY VRL_MODULES)
  if(name IN_LIST known)
    message(FATAL_ERROR "vrl_add_module(${name}): declared twice")
  endif()
  foreach(dep IN LISTS M_DEPS)
    if(NOT dep IN_LIST known)
      message(FATAL_ERROR "Module ${name} may not use ${dep}: a module may use only modules declared "
                          "before it in cmake/VRLModules.cmake, so the graph stays acyclic")
    endif()
    get_property(dep_library GLOBAL PROPERTY VRL_MODULE_${dep}_LIBRARY)
    if(M_LIBRARY STREQUAL "VRLKit" AND dep_library STREQUAL "lumisk")
      message(FATAL_ERROR "Module ${name} of VRLKit may not use ${dep} of lumisk")
    endif()
  endforeach()

  # Folders of earlier modules nested in this module's folders are theirs.
  get_property(claimed GLOBAL PROPERTY VRL_MODULE_DIRS)
  set(sources)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${dir}/*.cpp
         ${PROJECT_SOURCE_DIR}/${dir}/*.cc
         ${PROJECT_SOURCE_DIR}/${dir}/*.c)
    foreach(other IN LISTS claimed)
      string(FIND "${other}/" "${dir}/" at)
      if(at EQUAL 0)
        _vrl_regex_escape(pattern "${PROJECT_SOURCE_DIR}/${other}/")
        list(FILTER found EXCLUDE REGEX "^${pattern}")
      endif()
    endforeach()
    list(APPEND sources ${found})
  endforeach()
  foreach(f IN LISTS M_FILES)
    if(f MATCHES "\\.(cpp|cc|c)$")
      list(APPEND sources ${PROJECT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  list(FILTER sources EXCLUDE REGEX "${VRL_FOREIGN_PLATFORM_REGEX}")

  set(target vrl_${name})
  if(sources)
    add_library(${target} OBJECT ${sources})
    vrl_set_warnings(${target})
    set(scope PUBLIC)
    target_link_libraries(${target} PRIVATE ${M_PRIVATE_LIBS})
  else()
    # Nothing to compile yet: the module only passes on what its users need.
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${target} ${scope} vrl_includes ${M_PUBLIC_LIBS})
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${target} ${scope} vrl_${dep})
  endforeach()

  set_property(GLOBAL APPEND PROPERTY VRL_MODULES ${name})
  set_property(GLOBAL APPEND PROPERTY VRL_MODULE_DIRS ${M_DIRS})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_LIBRARY ${M_LIBRARY})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_DIRS ${M_DIRS})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_FILES ${M_FILES})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_DEPS ${M_DEPS})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_PUBLIC_LIBS ${M_PUBLIC_LIBS})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_PRIVATE_LIBS ${M_PRIVATE_LIBS})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY VRL_MODULE_${name}_PORTS ${M_PORTS})
endfunction()

# Writes <build>/generated/VRLDeclaredPorts.inc: one
#   VRL_DECLARED_PORT("<module>", "<Owner::slot>")
# line per declared port, in declaration order (rewritten only on a change).
function(_vrl_write_declared_ports)
  get_property(modules GLOBAL PROPERTY VRL_MODULES)
  set(lines "// Generated from the PORTS of cmake/VRLModules.cmake; do not edit.\n")
  foreach(name IN LISTS modules)
    get_property(ports GLOBAL PROPERTY VRL_MODULE_${name}_PORTS)
    foreach(port IN LISTS ports)
      if(NOT port MATCHES "^[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_.]*$")
        message(FATAL_ERROR "Module ${name}: port ${port} is not of the form Owner::slot")
      endif()
      string(APPEND lines "VRL_DECLARED_PORT(\"${name}\", \"${port}\")\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/VRLDeclaredPorts.inc CONTENT "${lines}" @ONLY)
endfunction()

# Fails the configuration when any module target links a module that its
# declaration does not list (an edge added by hand elsewhere), or when a
# source of the libraries' folders belongs to no module (it would silently
# drop out of the archives).
function(vrl_check_module_graph)
  _vrl_write_declared_ports()
  get_property(modules GLOBAL PROPERTY VRL_MODULES)
  set(owned)
  foreach(name IN LISTS modules)
    get_property(sources GLOBAL PROPERTY VRL_MODULE_${name}_SOURCES)
    list(APPEND owned ${sources})
  endforeach()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/VRLSdwan/*.cpp ${PROJECT_SOURCE_DIR}/VRLSdwan/*.cc ${PROJECT_SOURCE_DIR}/VRLSdwan/*.c
       ${PROJECT_SOURCE_DIR}/VRLKit/*.cpp ${PROJECT_SOURCE_DIR}/VRLKit/*.cc ${PROJECT_SOURCE_DIR}/VRLKit/*.c
       ${PROJECT_SOURCE_DIR}/VRLExternal/*.cpp ${PROJECT_SOURCE_DIR}/VRLExternal/*.cc ${PROJECT_SOURCE_DIR}/VRLExternal/*.c
       ${PROJECT_SOURCE_DIR}/OXKit/*.cpp ${PROJECT_SOURCE_DIR}/OXKit/*.cc ${PROJECT_SOURCE_DIR}/OXKit/*.c)
  list(FILTER all_sources EXCLUDE REGEX "${VRL_FOREIGN_PLATFORM_REGEX}")
  if(owned)
    list(REMOVE_ITEM all_sources ${owned})
  endif()
  if(all_sources)
    list(JOIN all_sources "\n  " orphans)
    message(FATAL_ERROR "Sources in no module (add their folder to a module in cmake/VRLModules.cmake):\n  ${orphans}")
  endif()
  foreach(name IN LISTS modules)
    get_property(allowed GLOBAL PROPERTY VRL_MODULE_${name}_DEPS)
    set(links)
    get_target_property(type vrl_${name} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct vrl_${name} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface vrl_${name} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(item IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(item MATCHES "^vrl_(.+)$")
        set(other ${CMAKE_MATCH_1})
        if(other IN_LIST modules AND NOT other IN_LIST allowed)
          message(FATAL_ERROR "Module ${name} links module ${other}, which cmake/VRLModules.cmake "
                              "does not allow it to use")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# vrl_add_archive(<VRLKit|lumisk> [LINKS <target>...])
# The static archive of every module declared for it. Its users get the
# modules' outside libraries: what headers expose as usage requirements, the
# rest as link-only dependencies (a static archive cannot hold them).
function(vrl_add_archive archive)
  cmake_parse_arguments(A "" "" "LINKS" ${ARGN})
  get_property(modules GLOBAL PROPERTY VRL_MODULES)
  set(public_libs)
  set(private_libs)
  set(mods)
  foreach(name IN LISTS modules)
    get_property(library GLOBAL PROPERTY VRL_MODULE_${name}_LIBRARY)
    if(library STREQUAL archive)
      list(APPEND mods ${name})
      get_property(pub GLOBAL PROPERTY VRL_MODULE_${name}_PUBLIC_LIBS)
      get_property(priv GLOBAL PROPERTY VRL_MODULE_${name}_PRIVATE_LIBS)
      list(APPEND public_libs ${pub})
      list(APPEND private_libs ${priv})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES public_libs)
  list(REMOVE_DUPLICATES private_libs)
  # An archive needs one source of its own even while its modules are empty.
  set(stub ${PROJECT_BINARY_DIR}/generated/${archive}_archive.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Generated; keeps the ${archive} archive non-empty.\n")
  add_library(${archive} STATIC ${stub})
  foreach(name IN LISTS mods)
    target_link_libraries(${archive} PUBLIC $<BUILD_INTERFACE:vrl_${name}>)
  endforeach()
  target_link_libraries(${archive} PUBLIC ${A_LINKS} ${public_libs} PRIVATE ${private_libs})
  target_include_directories(${archive} INTERFACE $<INSTALL_INTERFACE:include>)
  set_property(GLOBAL PROPERTY VRL_ARCHIVE_${archive}_MODULES ${mods})
endfunction()
