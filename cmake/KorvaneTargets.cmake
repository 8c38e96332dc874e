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
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${KORVANE_GENERATED_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${KORVANE_GENERATED_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvane_test(NAME DIR dir DEPS ... [LABELS ...]): one GoogleTest executable from every .cpp of one
# folder, registered with CTest test by test.
function(korvane_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
