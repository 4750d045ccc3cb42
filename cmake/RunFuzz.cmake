# Runs the fuzzer a fixed number of times on a fresh copy of the seed corpus,
# so the saved seeds stay as they are. Fails when the fuzzer finds a fault.
file(REMOVE_RECURSE ${WORK})
file(COPY ${SEEDS}/ DESTINATION ${WORK})
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=70000 ${WORK}
                WORKING_DIRECTORY ${WORK}/.. RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer stopped with ${result}")
endif()
