# cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DRUNS=... -P run_fuzz.cmake
# Runs a fuzz target over a fresh copy of its seeds (libFuzzer adds what it finds to the
# corpus directory, and the seeds stay as committed). A fixed seed keeps the test
# repeatable; a crash or a broken invariant fails it, with the input saved in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -max_len=4096 -seed=1 -print_final_stats=1
    -artifact_prefix=${WORK}/ ${WORK}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the failing input is in ${WORK}")
endif()
