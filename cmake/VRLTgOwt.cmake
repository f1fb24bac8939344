# The echo canceller and gain controller come from Debian's libtgowt-dev, a
# static, non-PIC archive of a WebRTC snapshot. Its own CMake package
# (tg_owt::tg_owt) forces C++20 and drags in about sixty libraries, so the
# kit uses this hand-made interface target instead:
#  - the header tree as SYSTEM includes (its warnings are not ours);
#  - the defines the archive was built with that change what a header
#    declares or how large a class is. DCHECK_ALWAYS_ON is mandatory: the
#    archive was built with checks on, and race checkers and mutexes change
#    their layout with it;
#  - the C++ runtime ahead of the archive (see below);
#  - abseil from libabsl-dev (the archive's absl::optional is abseil's own,
#    not std::optional) and the few system libraries the audio objects need.
# Only the translation units that call the library link it (PRIVATE), and no
# public header of the kit includes a tg_owt header.
set(VRL_TGOWT_INCLUDE_DIR /usr/include/tg_owt)
find_library(VRL_TGOWT_LIBRARY NAMES tg_owt PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_package(absl REQUIRED)
if(NOT VRL_TGOWT_LIBRARY OR NOT EXISTS ${VRL_TGOWT_INCLUDE_DIR}/modules/audio_processing/aec3/echo_canceller3.h)
  message(FATAL_ERROR "libtgowt-dev is required (scripts/packages.d/60-audio-dsp.txt)")
endif()

add_library(vrl_tgowt INTERFACE)
add_library(vrl::tgowt ALIAS vrl_tgowt)
target_include_directories(vrl_tgowt SYSTEM INTERFACE
  ${VRL_TGOWT_INCLUDE_DIR})
target_compile_definitions(vrl_tgowt INTERFACE
  WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0 RTC_DISABLE_TRACE_EVENTS DCHECK_ALWAYS_ON)
# The archive's objects carry their own weak copies of standard-library
# templates (std::string members and the like). Scanned before the C++
# runtime, the archive would satisfy the kit's references to those with
# arbitrary members (SDP, SRTP, sockets) and drag in their dependencies, so
# the runtime is named first and answers them.
target_link_libraries(vrl_tgowt INTERFACE
  stdc++
  ${VRL_TGOWT_LIBRARY}
  absl::strings absl::synchronization absl::optional absl::bad_optional_access
  absl::flags_parse absl::base absl::raw_logging_internal
  Threads::Threads ${CMAKE_DL_LIBS})

# Installed archives name it among their link dependencies.
set_target_properties(vrl_tgowt PROPERTIES EXPORT_NAME dep_tgowt)
list(APPEND VRL_DEP_TARGETS vrl_tgowt)
vrl_export_dependency("find_dependency(absl)")
