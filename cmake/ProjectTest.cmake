# project_test(NAME name SOURCES a.cc... [LIBS lib...] [ENV VAR=value...]
#              [LIBRARY_PATH dir...] [ARGS arg...] [LABELS label...])
#
# Builds a GoogleTest program and registers it with CTest. LIBRARY_PATH puts
# folders in front of the dynamic linker's search, which is how a test swaps
# in a test double of a library that the product loads by name.
find_package(GTest REQUIRED)

function(project_test)
  cmake_parse_arguments(T "" "NAME;EXECUTABLE" "SOURCES;LIBS;ENV;LIBRARY_PATH;ARGS;LABELS" ${ARGN})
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
  add_test(NAME ${T_NAME} COMMAND ${T_EXECUTABLE} ${T_ARGS})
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
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# project_fuzz(NAME name SOURCES a.cc... CORPUS dir RUNS n [INCLUDES dir...]
#              [LIBS lib...])
#
# With -DFUZZ=ON (clang only): a libFuzzer program whose sources are compiled
# into it, so that libFuzzer sees their coverage, and a CTest test, label
# fuzz, that runs it n times on a fresh copy of the seed corpus.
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
