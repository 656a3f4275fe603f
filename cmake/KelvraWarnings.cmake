# Warning flags and the common per-target settings of the project.
function(kelvra_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
                         -Wcast-align -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The lock annotations (base/ThreadAnnotations.h) are checked, and a
    # finding is an error.
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local -Wthread-safety -Werror=thread-safety)
  else()
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
endfunction()
