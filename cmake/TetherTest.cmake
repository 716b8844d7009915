# Test programs: GoogleTest from Debian's sources, discovered when ctest runs so that
# discovery under Wine happens with the persistent wineserver already up.
if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)

# tether_test(NAME SOURCES <files...> LIBS <targets...>)
function(tether_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 60)
endfunction()

# tether_fuzz_target(NAME LIBS <targets...>): the libFuzzer target NAME from NAME.cpp in the
# calling folder (native clang configuration with TETHER_FUZZ). ctest runs it as the test
# Fuzz.NAME for TETHER_FUZZ_SECONDS, from the inputs it found before (in the build tree,
# where new ones go) and the committed seeds in corpus/NAME, with the dictionary NAME.dict
# when there is one. scripts/fuzz runs the same targets for longer from the list that the
# configuration writes to fuzz-targets.txt.
set(TETHER_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs as a test")
function(tether_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  set(options -max_len=4096 -print_final_stats=1
              -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(EXISTS ${dict})
    list(APPEND options -dict=${dict})
  else()
    set(dict "")
  endif()
  set(dirs ${corpus})
  if(EXISTS ${seeds})
    list(APPEND dirs ${seeds})
  else()
    set(seeds "")
  endif()
  add_test(NAME Fuzz.${name}
           COMMAND ${name} -max_total_time=${TETHER_FUZZ_SECONDS} ${options} ${dirs})
  math(EXPR limit "${TETHER_FUZZ_SECONDS} + 60")
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT ${limit})
  # name, program, corpus, seeds, dictionary, artifact prefix: one line per target.
  set_property(GLOBAL APPEND PROPERTY TETHER_FUZZ_TARGETS
               "${name}|$<TARGET_FILE:${name}>|${corpus}|${seeds}|${dict}|${CMAKE_CURRENT_BINARY_DIR}/${name}-")
endfunction()

# Writes the list of fuzz targets for scripts/fuzz; called once every folder is in.
function(tether_fuzz_list)
  get_property(targets GLOBAL PROPERTY TETHER_FUZZ_TARGETS)
  list(JOIN targets "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
endfunction()
