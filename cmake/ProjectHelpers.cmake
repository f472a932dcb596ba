# build_path_definitions(TARGET NAME=path...)
# Gives the sources of TARGET each NAME as an expression of type const char*. The paths go into
# one generated source of the target's own, so that its other sources compile alike in every
# clone and a compiler cache shared between clones still hits. A path may hold generator
# expressions.
function(build_path_definitions target)
  # One pair of files a call, named after its first path; the functions are in a namespace of
  # the target's own, since a library's paths link into the same programs as the test's.
  string(REGEX REPLACE "=.*" "" first "${ARGV1}")
  string(MAKE_C_IDENTIFIER "build_paths_${target}" space)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}_${first}.hpp)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_${first}.cpp)
  set(declarations "")
  set(definitions "")
  foreach(pair ${ARGN})
    if(NOT pair MATCHES "^([A-Z_]+)=(.+)$")
      message(FATAL_ERROR "build_path_definitions(${target}): give NAME=path, not ${pair}")
    endif()
    set(name ${CMAKE_MATCH_1})
    string(APPEND declarations "const char* path_${name}();\n")
    string(APPEND definitions "const char* path_${name}() { return \"${CMAKE_MATCH_2}\"; }\n")
    target_compile_definitions(${target} PRIVATE "${name}=${space}::path_${name}()")
  endforeach()
  file(GENERATE OUTPUT ${header}
    CONTENT "#pragma once\nnamespace ${space} {\n${declarations}}\n")
  file(GENERATE OUTPUT ${source} CONTENT "namespace ${space} {\n${definitions}}\n")
  target_sources(${target} PRIVATE ${source})
  # SHELL: keeps each -include with its file, since options are otherwise de-duplicated.
  target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
endfunction()

# project_library(NAME SOURCES... [DEPS targets...])
# A module library with its public headers under include/.
function(project_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# project_tests(NAME SOURCES... [DEPS targets...] [LABELS labels...] [OWN_SERVERS] [OWN_NETWORK])
# One GoogleTest executable; every test case becomes a CTest test.
# LABELS mark tests that need a service: pulse, the daemon scripts/test starts; x11, an X
# server, which cmake/own-x-server starts for each test process.
# OWN_SERVERS: each test starts its own X servers and programs, so they may run side by side;
# each counts as two processors, since it runs whole programs.
# OWN_NETWORK: each test process runs on a network of its own (cmake/own-network): its own
# loopback, whatever holds the relay's port on the machine's, and network namespaces it may
# make, also as a user who is not root.
# Without BUILD_TESTING the executable still exists (so callers may add properties to it)
# but is neither built by default nor registered with CTest.
function(project_tests name)
  cmake_parse_arguments(ARG "OWN_SERVERS;OWN_NETWORK" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ENABLE_SANITIZERS)
    # Only the code under test is optimised in the sanitizer build: tests compile faster so.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  build_path_definitions(${name}
    PROJECT_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    PROJECT_BIN_DIR=${CMAKE_BINARY_DIR}/bin)
  # Tests of the shared PulseAudio daemon run alone: they time real audio, which a loaded
  # machine stretches. Each process of the X tests gets an X server of its own.
  set(properties TIMEOUT 300)
  set(emulator "")
  if(ARG_OWN_NETWORK)
    list(APPEND emulator ${PROJECT_SOURCE_DIR}/cmake/own-network)
  endif()
  if(ARG_LABELS)
    # One label only: test discovery splits a list, and a second label would be read as the
    # next property's name.
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "project_tests(${name}): give one label")
    endif()
    list(APPEND properties LABELS ${ARG_LABELS})
    if(ARG_OWN_SERVERS)
      list(APPEND properties PROCESSORS 2)
    elseif(ARG_LABELS STREQUAL "x11")
      list(APPEND emulator ${PROJECT_SOURCE_DIR}/cmake/own-x-server)
    else()
      list(APPEND properties RUN_SERIAL TRUE)
    endif()
  endif()
  if(emulator)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()

# quiet_gcc_warnings(SOURCES files... WARNINGS warnings...)
# Turns GCC warnings off for the given files only, where GCC is plainly wrong about them;
# every call says why. Clang keeps the warnings.
function(quiet_gcc_warnings)
  cmake_parse_arguments(ARG "" "" "SOURCES;WARNINGS" ${ARGN})
  foreach(warning ${ARG_WARNINGS})
    set_property(SOURCE ${ARG_SOURCES} APPEND PROPERTY COMPILE_OPTIONS
      $<$<CXX_COMPILER_ID:GNU>:-Wno-${warning}>)
  endforeach()
endfunction()

# quiet_gcc_vector_growth_warnings(files...)
# GCC 12 with optimisation takes the reallocating copy inside std::vector's resize and
# insert, after a vector was built from a list, for an access out of bounds.
function(quiet_gcc_vector_growth_warnings)
  quiet_gcc_warnings(SOURCES ${ARGN}
    WARNINGS array-bounds stringop-overread stringop-overflow)
endfunction()
