# Run as a script at build time (cmake -DBV_LIST=<file> -DBV_STAMP=<file> -P):
# fails when a file of a test program keeps names outside a namespace of its
# own. In a unity build a file's anonymous namespace, and whatever it declares
# at namespace scope, is seen by every later file of its unit, so a file with
# tests or an anonymous namespace must open `namespace BV_UNITY_ID {` (see
# BvBuildSpeed.cmake). BV_LIST names one source file a line.
file(STRINGS "${BV_LIST}" sources)
set(missing "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  # A file of only outside definitions (declared in a header) needs none.
  if(NOT text MATCHES "(^|\n)[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(" AND
     NOT text MATCHES "(^|\n)[ \t]*namespace[ \t\n]*{")
    continue()
  endif()
  if(NOT text MATCHES "namespace[ \t\n]+BV_UNITY_ID[ \t\n]*{")
    string(APPEND missing "\n  ${source}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "These test files keep their names outside `namespace { namespace BV_UNITY_ID {`, where a "
                      "unity build shows them to the files after them:${missing}")
endif()
file(TOUCH "${BV_STAMP}")
