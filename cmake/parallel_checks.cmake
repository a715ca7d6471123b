# The checks of the board's parallel mode (each CPU on a host thread of its
# own). zelvo_parallel_check registers one as NAME (label "parallel") with
# this tree's programs and, when ZELVO_TSAN_TREE names a ThreadSanitizer
# tree (`make tsan-build`), again as NAME-tsan (label "tsan") with that
# tree's zelvo-board and zelvo-ktest in their place: one CTest run then
# checks the parallel mode under both sanitizers, and any data race the
# thread sanitizer reports fails the check.
#   zelvo_parallel_check(NAME TIMEOUT COST COMMAND_VAR)
# COMMAND_VAR names the variable holding the command: a list passed through
# a variable keeps the escaped semicolons (\;) of its arguments, which a
# second expansion into a function's arguments would split.
set(ZELVO_TSAN_TREE "" CACHE PATH "ThreadSanitizer build tree whose programs the parallel checks also run")

function(zelvo_parallel_check name timeout cost command_var)
  set(env "ZELVO_BOARD_ARGS=--parallel;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  set(cmd "${${command_var}}")
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES LABELS parallel ENVIRONMENT "${env}" TIMEOUT ${timeout} COST ${cost})
  if(NOT ZELVO_TSAN_TREE)
    return()
  endif()
  foreach(program zelvo-board zelvo-ktest)
    string(REPLACE "$<TARGET_FILE:${program}>" "${ZELVO_TSAN_TREE}/sim/${program}" cmd "${cmd}")
  endforeach()
  add_test(NAME ${name}-tsan COMMAND ${cmd})
  set_tests_properties(${name}-tsan PROPERTIES LABELS tsan ENVIRONMENT "${env}" TIMEOUT ${timeout} COST ${cost})
endfunction()
