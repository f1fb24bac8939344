# Links with lld where the toolchain can use it. The test executables pull in
# the whole kit and its outside libraries; lld links them several times faster
# than the default linker, which CI pays for on each of its three builds.
# Only this project's own link lines change: the exported targets name no
# linker, so an application links the installed archives with its own.
option(VRL_USE_LLD "Link the project's executables and shared objects with lld" ON)
if(VRL_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" VRL_LINKER_LLD_WORKS)
  if(VRL_LINKER_LLD_WORKS)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the toolchain's default linker")
  endif()
endif()
