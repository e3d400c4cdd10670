# What keeps a build from scratch short on a small machine. Measured on this
# tree, most of a test file's compile goes to optimising and describing test
# bodies nobody steps through at -O2 with full debug information, and to
# parsing GoogleTest and the standard library once more for every file.
#
# - Test programs are compiled with -Og and line tables only (-g1): backtraces
#   and gdb's `bt` still name file and line; the libraries they test keep the
#   build type's flags, so what is tested is what ships.
# - Benchmarks keep -O2 (their figures must mean something) with line tables.
# - Libraries and programs keep -O2 and, by default, line tables only too
#   (BV_DEBUG_INFO=full for gdb's locals and types): full debug information
#   was a fifth of their compile time, and nothing of the program reads it.
# - Every target with a few C++ files gets a precompiled header of the
#   standard (and, for tests, GoogleTest) headers its files share. Each target
#   compiles its own, since flags differ between them.
# - Programs and libraries link with mold where it is installed.
#
# BV_FAST_TEST_BUILD=OFF compiles tests and benchmarks like the libraries
# (for stepping through a test with full debug information); BV_PCH=OFF
# leaves the precompiled headers out.
option(BV_FAST_TEST_BUILD "Tests at -Og -g1, benchmarks at -g1" ON)
set(BV_DEBUG_INFO lines CACHE STRING "Debug information of the libraries and programs: lines (-g1) or full (-g)")
set_property(CACHE BV_DEBUG_INFO PROPERTY STRINGS lines full)
option(BV_PCH "Precompiled headers for targets with several C++ files" ON)
option(BV_MOLD "Link with mold where it is installed" ON)
set(BV_UNITY_TESTS 8 CACHE STRING "Test files compiled together in one unit (0 or 1: each on its own)")
# Test files keep their helpers in `namespace { namespace BV_UNITY_ID {`: in a
# unit of several files each gets a name of its own there, so two files'
# `kMic` or `Case` never meet; a file compiled alone gets `bv_file`.
# A precompiled header costs about one test file's compile and saves a test
# file a third of its own, a library file less than a tenth.
set(BV_PCH_MIN_TEST_SOURCES 4 CACHE STRING "Fewest C++ files a test program needs for a precompiled header")
set(BV_PCH_MIN_SOURCES 12 CACHE STRING "Fewest C++ files another target needs for a precompiled header")

# Lean on purpose: a precompiled header is loaded whole into every file of its
# target, and one of every standard header (144 MB) made a small file slower
# than parsing what it includes. These are the headers most files of the tree
# include anyway; test files add GoogleTest and what it is used with.
set(BV_PCH_STD <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
    <vector>)
set(BV_PCH_TEST <gtest/gtest.h> <chrono> <filesystem> <fstream> <functional> <map> <optional> <string_view>
    <thread>)

# The test programs link most of the tree with its debug information, where
# mold takes a fraction of ld.bfd's time.
find_program(BV_MOLD_PROGRAM mold)
if(BV_MOLD AND BV_MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# A ccache launcher only caches files built with a precompiled header when it
# is told to be sloppy about the header's macros and time stamps.
function(bv_ccache_for_pch)
  if(BV_CCACHE AND BV_PCH)
    set(launcher ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${BV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
  endif()
endfunction()

function(bv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    bv_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The build of a test program first checks that each of its files keeps its
# names in a namespace of its own (cmake/BvUnityIds.cmake), since one that does
# not compiles alone and may fail, or call another file's helper, in a unit.
function(bv_check_unity_ids target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files "")
  foreach(s ${srcs})
    if(s MATCHES "\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE s)
    list(APPEND files ${s})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/unity-ids)
  list(JOIN files "\n" lines)
  file(CONFIGURE OUTPUT ${out}/${target}.txt CONTENT "${lines}\n" @ONLY)
  add_custom_command(OUTPUT ${out}/${target}.stamp
                     COMMAND ${CMAKE_COMMAND} -DBV_LIST=${out}/${target}.txt -DBV_STAMP=${out}/${target}.stamp -P
                             ${CMAKE_SOURCE_DIR}/cmake/BvUnityIds.cmake
                     DEPENDS ${files} ${out}/${target}.txt ${CMAKE_SOURCE_DIR}/cmake/BvUnityIds.cmake
                     COMMENT "Checking that the files of ${target} keep their names to themselves" VERBATIM)
  add_custom_target(${target}_unity_ids DEPENDS ${out}/${target}.stamp)
  add_dependencies(${target} ${target}_unity_ids)
endfunction()

function(bv_cxx_source_count target out)
  get_target_property(srcs ${target} SOURCES)
  set(n 0)
  foreach(s ${srcs})
    if(s MATCHES "\\.(cpp|cc|cxx)$")
      math(EXPR n "${n}+1")
    endif()
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Called once the whole tree is configured (deferred from the top level).
function(bv_apply_build_speed)
  bv_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    set(kind library)
    if(t MATCHES "_(tests|soak)$")
      set(kind test)
    elseif(t MATCHES "_bench$" OR t STREQUAL "bv_model_speed")
      set(kind bench)
    endif()
    if(kind STREQUAL "library" AND BV_DEBUG_INFO STREQUAL "lines" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${t} PRIVATE -g1)
    endif()
    if(BV_FAST_TEST_BUILD AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
      if(kind STREQUAL "test")
        target_compile_options(${t} PRIVATE -Og -g1)
      elseif(kind STREQUAL "bench")
        target_compile_options(${t} PRIVATE -g1)
      endif()
    endif()
    if(kind STREQUAL "test")
      target_compile_definitions(${t} PRIVATE BV_UNITY_ID=bv_file)
      bv_check_unity_ids(${t})
      if(BV_UNITY_TESTS GREATER 1)
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                              UNITY_BUILD_BATCH_SIZE ${BV_UNITY_TESTS} UNITY_BUILD_UNIQUE_ID BV_UNITY_ID)
      endif()
    endif()
    if(NOT BV_PCH)
      continue()
    endif()
    bv_cxx_source_count(${t} n)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(kind STREQUAL "test" AND "GTest::gtest" IN_LIST links)
      set(headers ${BV_PCH_TEST})
      set(least ${BV_PCH_MIN_TEST_SOURCES})
    else()
      set(headers ${BV_PCH_STD})
      set(least ${BV_PCH_MIN_SOURCES})
    endif()
    if(n LESS least)
      continue()
    endif()
    # Only the C++ files take it; a `>` inside a generator expression is written $<ANGLE-R>.
    list(TRANSFORM headers REPLACE ">$" "$<ANGLE-R>")
    target_precompile_headers(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
  endforeach()
endfunction()
