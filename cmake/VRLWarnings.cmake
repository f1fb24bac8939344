# One warning set for every target of the project.
option(VRL_WERROR "Treat warnings as errors (CI builds)" OFF)
option(VRL_THREAD_SAFETY "clang's thread-safety analysis (-Wthread-safety)" OFF)

set(VRL_WARNING_FLAGS -Wall -Wextra -Wformat=2 -Wno-unused-parameter -finput-charset=UTF-8)
if(VRL_WERROR)
  list(APPEND VRL_WARNING_FLAGS -Werror)
  # GCC 12 under ThreadSanitizer warns (-Wtsan) at every
  # atomic_thread_fence, Asio's own included; those stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    list(APPEND VRL_WARNING_FLAGS -Wno-error=tsan)
  endif()
  # GCC 12 with the sanitizers at -O1 reports "may be used uninitialized"
  # inside <regex> and std::function where nothing is; they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    list(APPEND VRL_WARNING_FLAGS -Wno-error=maybe-uninitialized)
  endif()
endif()
if(VRL_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VRL_THREAD_SAFETY needs clang")
  endif()
  list(APPEND VRL_WARNING_FLAGS -Wthread-safety)
endif()

function(vrl_set_warnings target)
  target_compile_options(${target} PRIVATE ${VRL_WARNING_FLAGS})
endfunction()
