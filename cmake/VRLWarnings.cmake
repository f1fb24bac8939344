# One warning set for every target of the project.
function(vrl_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wformat=2 -Wno-unused-parameter -finput-charset=UTF-8)
endfunction()
