# The tree-sitter C runtime and the five grammars of the code chunker, compiled
# from the C sources that their npm packages ship (scripts/bootstrap installs
# them into BV_NPM_DIR). Debian's tree-sitter is too old for these grammars.
# Included from the core-algo CMakeLists.txt, so plain list(APPEND) reaches it.

set(bv_ts_runtime ${BV_NPM_DIR}/tree-sitter-runtime/vendor/tree-sitter/lib)
if(NOT EXISTS ${bv_ts_runtime}/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing under ${BV_NPM_DIR}: run scripts/bootstrap")
endif()

function(bv_ts_c_library name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(${name} PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
  # Third-party code: its warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -w)
  if(BV_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  endif()
endfunction()

if(NOT TARGET bv_tree_sitter)
  bv_ts_c_library(bv_tree_sitter SOURCES ${bv_ts_runtime}/src/lib.c
                  INCLUDES ${bv_ts_runtime}/include ${bv_ts_runtime}/src)
  target_include_directories(bv_tree_sitter SYSTEM PUBLIC ${bv_ts_runtime}/include)

  set(bv_ts_grammar_dirs
      typescript tree-sitter-typescript/typescript/src
      python tree-sitter-python/src
      go tree-sitter-go/src
      rust tree-sitter-rust/src
      java tree-sitter-java/src)
  set(bv_ts_grammar_targets "")
  while(bv_ts_grammar_dirs)
    list(POP_FRONT bv_ts_grammar_dirs lang dir)
    set(src ${BV_NPM_DIR}/${dir})
    set(files ${src}/parser.c)
    if(EXISTS ${src}/scanner.c)
      list(APPEND files ${src}/scanner.c)
    endif()
    bv_ts_c_library(bv_tree_sitter_${lang} SOURCES ${files} INCLUDES ${src})
    list(APPEND bv_ts_grammar_targets bv_tree_sitter_${lang})
  endwhile()
endif()

list(APPEND BV_CORE_ALGO_DEPS bv_tree_sitter bv_tree_sitter_typescript bv_tree_sitter_python
     bv_tree_sitter_go bv_tree_sitter_rust bv_tree_sitter_java)
