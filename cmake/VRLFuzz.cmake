# libFuzzer targets (clang only), built under the "asan" preset with
# AddressSanitizer and UBSan; the code they drive is instrumented for
# coverage (fuzz/coverage_allowlist.txt). fuzz/run.sh runs them. Every target
# is declared in fuzz/CMakeLists.txt.
include_guard(GLOBAL)

add_custom_target(vrl_fuzz)

# vrl_add_fuzz(<name> SOURCES <file>... [LIBS <target>...])
# SOURCES may include kit sources compiled into the target itself (with a
# stand-in for what it must not pull in, such as a silent logger).
function(vrl_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE vrl_includes ${F_LIBS})
  vrl_set_warnings(${name})
  add_dependencies(vrl_fuzz ${name})
endfunction()
