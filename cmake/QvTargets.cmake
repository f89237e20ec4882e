# Shared target helpers: warnings, per-folder libraries, tests and benchmarks.

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow>)
# g++ 12 at -O2 reports impossible overlaps inside std::string concatenation (-Wrestrict) and a
# delete at an offset inside a devirtualised deleting destructor (-Wfree-nonheap-object): both
# are the optimiser's false positives, seen only in Release.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qv_warnings INTERFACE -Wno-restrict -Wno-free-nonheap-object)
endif()

# qv_glob_sources(<out-var>): the folder's .cpp files that are neither tests nor benchmarks.
function(qv_glob_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_(test|benchmark)\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# qv_add_library(<name> LIBS ...): a static library of the folder's sources.
function(qv_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  qv_glob_sources(srcs)
  if(NOT srcs)
    # A folder that has only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE qv_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# qv_add_folder_tests(<name> LIBS ... [LABELS <label>]): one test executable of the folder's
# *_test.cpp files, discovered by CTest.
function(qv_add_folder_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Discovered tests take one label: gtest_discover_tests splits a list into separate arguments.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "${name}: give discovered tests one label")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# qv_add_folder_benchmarks(<name> LIBS ...): one benchmark executable of the folder's
# *_benchmark.cpp files.
function(qv_add_folder_benchmarks name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT QV_BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cpp)
  if(NOT benches)
    return()
  endif()
  add_executable(${name} ${benches})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_warnings benchmark::benchmark_main)
endfunction()
