# project_test(NAME name SOURCES a.cc... [LIBS lib...] [ENV VAR=value...]
#              [LIBRARY_PATH dir...] [ARGS arg...] [LABELS label...]
#              [PARTS part=filter...] [COST seconds] [TIMEOUT seconds])
#
# Builds a GoogleTest program and registers it with CTest. LIBRARY_PATH puts
# folders in front of the dynamic linker's search, which is how a test swaps
# in a test double of a library that the product loads by name.
#
# PARTS registers a long program as several tests that ctest -j runs side by
# side: name/part runs the cases of its GoogleTest filter, and name runs every
# case that no part names, so a new case is never left out. Only cases that
# do not depend on each other may be parted; a suite's SetUpTestSuite runs
# once in each part that holds its cases. COST is the seconds that the
# longest of them takes: ctest starts the costly tests first, and a clean
# build has no timings of its own yet to order them by. TIMEOUT is each
# test's limit.
find_package(GTest REQUIRED)

function(project_test)
  cmake_parse_arguments(T "" "NAME;EXECUTABLE;COST;TIMEOUT"
                        "SOURCES;LIBS;ENV;LIBRARY_PATH;ARGS;LABELS;PARTS" ${ARGN})
  set(created OFF)
  if(NOT T_EXECUTABLE)
    set(created ON)
    set(T_EXECUTABLE ${T_NAME})
    add_executable(${T_EXECUTABLE} ${T_SOURCES})
    target_link_libraries(${T_EXECUTABLE} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    set_target_properties(${T_EXECUTABLE} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
  endif()
  set(tests ${T_NAME})
  if(T_PARTS)
    if(T_ARGS MATCHES "--gtest_filter")
      message(FATAL_ERROR "project_test ${T_NAME}: PARTS make the filters; give no --gtest_filter "
                          "in ARGS")
    endif()
    set(named "")
    foreach(part IN LISTS T_PARTS)
      if(NOT part MATCHES "^([A-Za-z0-9_-]+)=(.+)$")
        message(FATAL_ERROR "project_test ${T_NAME}: part '${part}' is not NAME=FILTER "
                            "(NAME of letters, digits, - and _; FILTER a --gtest_filter)")
      endif()
      add_test(NAME ${T_NAME}/${CMAKE_MATCH_1}
               COMMAND ${T_EXECUTABLE} ${T_ARGS} --gtest_filter=${CMAKE_MATCH_2})
      list(APPEND tests ${T_NAME}/${CMAKE_MATCH_1})
      string(APPEND named ":${CMAKE_MATCH_2}")
    endforeach()
    string(SUBSTRING "${named}" 1 -1 named)
    add_test(NAME ${T_NAME} COMMAND ${T_EXECUTABLE} ${T_ARGS} --gtest_filter=-${named})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_EXECUTABLE} ${T_ARGS})
  endif()
  if(T_COST)
    set_tests_properties(${tests} PROPERTIES COST ${T_COST})
  endif()
  if(T_TIMEOUT)
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  set(env ${T_ENV})
  if(T_LIBRARY_PATH)
    list(JOIN T_LIBRARY_PATH ":" path)
    list(APPEND env "LD_LIBRARY_PATH=${path}")
    # A double shares its library's name, so CMake cannot order the run path
    # itself: the double's folder comes first, then the project's libraries.
    # A program registered again under another library path keeps the run
    # path of its first registration; the environment decides for CTest.
    if(created)
      set_target_properties(${T_EXECUTABLE} PROPERTIES SKIP_BUILD_RPATH ON)
      target_link_options(${T_EXECUTABLE} PRIVATE
                          "LINKER:-rpath,${path}:${CMAKE_BINARY_DIR}/lib")
    endif()
  endif()
  if(env)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# project_fuzz(NAME name SOURCES a.cc... CORPUS dir RUNS n [INCLUDES dir...]
#              [LIBS lib...])
#
# With -DFUZZ=ON (clang only): a libFuzzer program whose sources are compiled
# into it, so that libFuzzer sees their coverage, and a CTest test, label
# fuzz, that runs it n times on a fresh copy of the seed corpus. The target
# "fuzzers" builds them all and nothing else.
if(FUZZ)
  add_custom_target(fuzzers)
endif()
function(project_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS;RUNS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang for libFuzzer; configure with CC=clang CXX=clang++ "
                        "(the compiler is ${CMAKE_CXX_COMPILER_ID})")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/framework/include ${F_INCLUDES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${F_NAME}> -DSEEDS=${F_CORPUS}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus -DRUNS=${F_RUNS}
            -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzz.cmake)
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600
                       ENVIRONMENT "ASAN_OPTIONS=quarantine_size_mb=16")
  add_dependencies(fuzzers ${F_NAME})
endfunction()

# project_corpus_test(NAME name SOURCES a.cc... CORPUS dir [INCLUDES dir...]
#                     [LIBS lib...])
#
# In every build: a program that runs a fuzz target's entry point once over
# each saved input of its corpus, registered with CTest.
function(project_corpus_test)
  cmake_parse_arguments(C "" "NAME;CORPUS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${C_NAME} ${CMAKE_SOURCE_DIR}/tests/framework/messages/corpus_main.cc
                 ${C_SOURCES})
  target_include_directories(${C_NAME} PRIVATE ${C_INCLUDES})
  target_link_libraries(${C_NAME} PRIVATE framework ${C_LIBS})
  set_target_properties(${C_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${C_NAME} COMMAND ${C_NAME} ${C_CORPUS})
endfunction()
