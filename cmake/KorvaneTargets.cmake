# Compiler flags and the helpers that every folder uses to declare its library, tests and tools.

set(KORVANE_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false -Wrestrict warnings on chains of std::string + at -O3.
  list(APPEND KORVANE_WARNINGS -Wshadow=local -Wno-restrict)
else()
  list(APPEND KORVANE_WARNINGS -Wshadow-uncaptured-local)
endif()
if(KORVANE_WERROR)
  list(APPEND KORVANE_WARNINGS -Werror)
endif()

# Code that only tests, benchmarks and fuzz targets run (tests/, bench/, the fuzz targets' own files)
# may be compiled with other flags than the program's: scripts/test compiles it without optimisation,
# since it is most of the tree's compile time and runs once.
set(KORVANE_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test, benchmark and fuzz-target code")
separate_arguments(KORVANE_TEST_CXX_FLAGS_LIST UNIX_COMMAND "${KORVANE_TEST_CXX_FLAGS}")

# Libraries, tools and test executables may be compiled as unity builds: the files of one target share
# most headers and templates, which are then parsed and instantiated once per batch instead of once per
# file (scripts/test does; names at file scope must then differ between the files of one target).
set(KORVANE_UNITY_BATCH 0 CACHE STRING "Files per unity batch of each target (0: no unity build)")

# g++ warns about a class in a header whose members have types of an anonymous namespace; in a unity
# build every source file is included, so the warning would fire for every .cpp file's own classes.
if(KORVANE_UNITY_BATCH GREATER 0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KORVANE_WARNINGS -Wno-subobject-linkage)
endif()

# korvane_unity(TARGET): a unity build of the target's files when KORVANE_UNITY_BATCH asks for one.
function(korvane_unity target)
  if(KORVANE_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVANE_UNITY_BATCH})
  endif()
endfunction()

# korvane_test_code(TARGET [OPTIMIZED]): the warnings and flags of code that only tests run. OPTIMIZED
# keeps the program's flags, for tests that spend their time in their own code (crash replays, byte
# comparisons of large transfers); the linker also keeps the test objects' copies of shared templates,
# so unoptimised test code would slow the libraries' JSON and container code there too.
function(korvane_test_code target)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KORVANE_WARNINGS})
  if(NOT ARG_OPTIMIZED)
    target_compile_options(${target} PRIVATE ${KORVANE_TEST_CXX_FLAGS_LIST})
  endif()
  korvane_unity(${target})
endfunction()

# A compiler cache: a second tree on the same flags (the demo-configured tests) and a rebuild after a
# session take their objects from it. Paths under the source folder are hashed relative to the build
# folder, and the build folder itself is left out, so two trees side by side share every object that
# does not differ. Correctness never depends on it: a miss compiles.
option(KORVANE_CCACHE "Compile through ccache when it is installed" ON)
# __FILE__ (every GoogleTest assertion records it) names files relative to the source folder, so the
# objects of two clones in different folders are the same and the cache serves one with the other's.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(KORVANE_CCACHE)
  find_program(KORVANE_CCACHE_PROGRAM ccache)
  if(KORVANE_CCACHE_PROGRAM)
    set(korvane_launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true ${KORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${korvane_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${korvane_launcher})
  endif()
endif()

# clang links with lld where it is installed: the sanitized test executables link several times faster.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(KORVANE_LLD ld.lld)
  if(KORVANE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVANE_FUZZ)
  # Instrument every library for coverage; the fuzz targets themselves link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvane_library(NAME DIR dir DEPS ...): one static library from every .cpp of one folder
# (not its sub-folders); an interface library while the folder has headers only.
function(korvane_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
    korvane_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${KORVANE_GENERATED_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${KORVANE_GENERATED_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvane_test(NAME DIR dir DEPS ... [LABELS ...] [OPTIMIZED]): one GoogleTest executable from every .cpp
# of one folder, registered with CTest test by test (OPTIMIZED: see korvane_test_code).
function(korvane_test name)
  cmake_parse_arguments(ARG "OPTIMIZED" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(ARG_OPTIMIZED)
    korvane_test_code(${name} OPTIMIZED)
  else()
    korvane_test_code(${name})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
