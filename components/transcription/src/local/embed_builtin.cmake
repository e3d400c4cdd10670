# Writes OUT, a source file holding the built-in BPE vocabulary read from IN
# and the build tree's resource folder. A vocabulary that is present must be
# the release's: 500 lines, 8,344 bytes, with its known first and last lines.
file(READ ${IN} vocab HEX)
string(LENGTH "${vocab}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size GREATER 0)
  file(STRINGS ${IN} lines ENCODING UTF-8)
  list(LENGTH lines count)
  list(GET lines 0 first)
  list(GET lines -1 last)
  set(want_first "<blk>\t0")
  set(want_last "Q\t-9.788321")
  if(NOT size EQUAL 8344 OR NOT count EQUAL 500 OR NOT first STREQUAL want_first OR NOT last STREQUAL want_last)
    message(FATAL_ERROR "${IN} is not the release's BPE vocabulary (${size} bytes, ${count} lines)")
  endif()
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${vocab}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string_view>\n\n"
     "namespace bv::transcription::local {\n\n"
     "namespace {\nconstexpr char kVocab[] = {${bytes} 0};\n}  // namespace\n\n"
     "std::string_view builtin_bpe_vocab() { return std::string_view(kVocab, ${size}); }\n"
     "std::string_view build_resource_dir() { return \"${RESOURCES}\"; }\n\n"
     "}  // namespace bv::transcription::local\n")
