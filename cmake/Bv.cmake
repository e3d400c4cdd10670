# Shared build helpers. Every library lives in components/<dir>/ with
# include/<dir>/, src/, tests/ and bench/; the helpers below keep the per-library
# CMakeLists.txt files short and identical in shape.

set(BV_WARNINGS -Wall -Wextra)
# CI builds with every warning an error, so the build stays warning-free; a
# machine with another compiler still builds without it.
option(BV_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors" OFF)
if(BV_WARNINGS_AS_ERRORS)
  list(APPEND BV_WARNINGS -Werror)
endif()
set(BV_NPM_DIR ${CMAKE_SOURCE_DIR}/.deps/npm/node_modules CACHE PATH "npm packages installed by scripts/bootstrap")
# Every CTest entry's command starts with this and the entry's name, so that
# under scripts/run-tests each entry has a temporary folder of its own.
set(BV_TEST_ENTRY ${CMAKE_SOURCE_DIR}/scripts/test-entry)

function(bv_apply_options target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${BV_WARNINGS}>)
  if(BV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# bv_add_library(<dir> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Creates target bv_<dir with - as _> and alias bv::<dir>. When SOURCES is
# omitted every src/**/*.cpp and src/**/*.c is taken.
function(bv_add_library dir)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "-" "_" tname "bv_${dir}")
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  endif()
  if(A_SOURCES)
    add_library(${tname} STATIC ${A_SOURCES})
    target_include_directories(${tname} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${tname} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    bv_apply_options(${tname})
  else()
    add_library(${tname} INTERFACE)
    target_include_directories(${tname} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${tname} INTERFACE ${A_DEPS})
  endif()
  add_library(bv::${dir} ALIAS ${tname})
  set_property(GLOBAL APPEND PROPERTY BV_LIBRARIES ${dir})
endfunction()

# bv_add_tests(<dir> [SOURCES ...] [DEPS ...] [TIMEOUT s] [DISPLAY])
# One test executable per library, labelled with the library's directory name,
# with the shared fixtures of components/test-support on its include path.
# DISPLAY marks tests that open windows (see bv_add_display_test).
function(bv_add_tests dir)
  if(NOT BV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "DISPLAY" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  string(REPLACE "-" "_" tname "bv_${dir}_tests")
  add_executable(${tname} ${A_SOURCES})
  target_include_directories(${tname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${tname} PRIVATE bv::${dir} bv::test-support bv::test-program ${A_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${tname} PRIVATE BV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
                                              BV_NPM_DIR="${BV_NPM_DIR}")
  bv_apply_options(${tname})
  if(A_DISPLAY)
    bv_add_display_test(${dir} ${tname} --gtest_brief=1)
  else()
    add_test(NAME ${dir} COMMAND ${BV_TEST_ENTRY} ${dir} $<TARGET_FILE:${tname}> --gtest_brief=1)
  endif()
  bv_test_limits(${dir} ${dir} ${A_TIMEOUT})
endfunction()

# bv_test_limits(<name> <label> <seconds>): a test program's label and time
# limit, which the program is told so that, shortly before it, it names the
# test it is in and what its threads wait on (test-support's exit guard).
function(bv_test_limits name label seconds)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${seconds}
                                          ENVIRONMENT "BV_TEST_PROGRAM_LIMIT_SECONDS=${seconds}")
endfunction()

# bv_add_display_test(<name> <target> [ARGS...]): a CTest entry whose program
# opens windows. It runs on a virtual display and a session bus of its own
# (scripts/with-display), so that such programs can run beside each other:
# on a shared display one program's windows coming and going broke another's
# window queries and screenshots, and on a shared bus two programs under test
# would meet as one single instance.
function(bv_add_display_test name target)
  add_test(NAME ${name} COMMAND ${BV_TEST_ENTRY} ${name} ${CMAKE_SOURCE_DIR}/scripts/with-display $<TARGET_FILE:${target}> ${ARGN})
endfunction()

# bv_add_bench(<dir> [SOURCES ...] [DEPS ...]): built by default, run on demand.
function(bv_add_bench dir)
  if(NOT BV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  string(REPLACE "-" "_" tname "bv_${dir}_bench")
  add_executable(${tname} ${A_SOURCES})
  target_include_directories(${tname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${tname} PRIVATE bv::${dir} $<TARGET_NAME_IF_EXISTS:bv::test-support> ${A_DEPS} benchmark::benchmark
                        benchmark::benchmark_main)
  bv_apply_options(${tname})
endfunction()

# Adds every components/*/ that has a CMakeLists.txt, base first, then in the
# order given by each library's optional BV_DEPENDS file (one directory name a
# line), so a library's dependencies exist before it is configured.
function(bv_add_components)
  file(GLOB dirs RELATIVE ${CMAKE_SOURCE_DIR}/components ${CMAKE_SOURCE_DIR}/components/*/CMakeLists.txt)
  set(all "")
  foreach(d ${dirs})
    get_filename_component(name ${d} DIRECTORY)
    list(APPEND all ${name})
  endforeach()
  set(wanted "")
  if(BV_COMPONENTS STREQUAL "")
    set(wanted ${all})
  else()
    set(queue ${BV_COMPONENTS})
    list(APPEND queue base)
    if(BV_BUILD_TESTS)
      list(APPEND queue test-support)
    endif()
    while(queue)
      list(POP_FRONT queue c)
      if(c STREQUAL "desktop" OR c IN_LIST wanted)
        continue()
      endif()
      list(APPEND wanted ${c})
      if(EXISTS ${CMAKE_SOURCE_DIR}/components/${c}/BV_DEPENDS)
        file(STRINGS ${CMAKE_SOURCE_DIR}/components/${c}/BV_DEPENDS deps)
        list(APPEND queue ${deps})
      endif()
    endwhile()
  endif()
  set(done "")
  set(guard 0)
  while(wanted AND guard LESS 100)
    math(EXPR guard "${guard}+1")
    foreach(c ${wanted})
      set(ready TRUE)
      if(EXISTS ${CMAKE_SOURCE_DIR}/components/${c}/BV_DEPENDS)
        file(STRINGS ${CMAKE_SOURCE_DIR}/components/${c}/BV_DEPENDS deps)
        foreach(dep ${deps})
          if(NOT dep IN_LIST done)
            set(ready FALSE)
          endif()
        endforeach()
      endif()
      if(ready)
        add_subdirectory(${CMAKE_SOURCE_DIR}/components/${c} ${CMAKE_BINARY_DIR}/components/${c})
        list(APPEND done ${c})
        list(REMOVE_ITEM wanted ${c})
      endif()
    endforeach()
  endwhile()
  if(wanted)
    message(FATAL_ERROR "library dependencies cannot be ordered: ${wanted}")
  endif()
endfunction()
