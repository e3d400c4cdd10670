# The on-device recognizer (area local): the sherpa-onnx C interface library
# and its own ONNX Runtime, both placed in <resources>/sherpa-onnx/ and loaded
# at run time against their pins; the built-in BPE vocabulary, embedded from
# src/local/bpe_vocab.txt after the build checked it.
set(bv_sherpa_npm ${BV_NPM_DIR}/sherpa-onnx-linux-x64)
foreach(f libsherpa-onnx-c-api.so libonnxruntime.so)
  if(NOT EXISTS ${bv_sherpa_npm}/${f})
    message(FATAL_ERROR "transcription: ${bv_sherpa_npm}/${f} is missing (run scripts/bootstrap)")
  endif()
endforeach()
if(NOT BV_RESOURCE_DIR)
  set(BV_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources CACHE PATH "The program's resource folder in the build tree")
endif()
set(bv_sherpa_resources ${BV_RESOURCE_DIR}/sherpa-onnx)
add_custom_command(
  OUTPUT ${bv_sherpa_resources}/libsherpa-onnx-c-api.so ${bv_sherpa_resources}/libonnxruntime.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bv_sherpa_resources}
  COMMAND ${CMAKE_COMMAND} -E copy ${bv_sherpa_npm}/libsherpa-onnx-c-api.so ${bv_sherpa_npm}/libonnxruntime.so
          ${bv_sherpa_resources}
  # The loader takes the libraries only from a folder that others cannot change.
  COMMAND chmod go-w ${bv_sherpa_resources} ${bv_sherpa_resources}/libsherpa-onnx-c-api.so
          ${bv_sherpa_resources}/libonnxruntime.so
  DEPENDS ${bv_sherpa_npm}/libsherpa-onnx-c-api.so ${bv_sherpa_npm}/libonnxruntime.so
  COMMENT "Placing the speech recognizer libraries in the resource folder")

set(bv_local_vocab ${CMAKE_CURRENT_SOURCE_DIR}/src/local/bpe_vocab.txt)
set(bv_local_builtin_cpp ${CMAKE_CURRENT_BINARY_DIR}/local_builtin.cpp)
add_custom_command(
  OUTPUT ${bv_local_builtin_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${bv_local_vocab} -DOUT=${bv_local_builtin_cpp} -DRESOURCES=${BV_RESOURCE_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/local/embed_builtin.cmake
  DEPENDS ${bv_local_vocab} ${CMAKE_CURRENT_SOURCE_DIR}/src/local/embed_builtin.cmake
          ${bv_sherpa_resources}/libsherpa-onnx-c-api.so ${bv_sherpa_resources}/libonnxruntime.so
  COMMENT "Embedding the built-in BPE vocabulary")
list(APPEND BV_TRANSCRIPTION_SOURCES ${bv_local_builtin_cpp})
list(APPEND BV_TRANSCRIPTION_DEPS bv::egress ${CMAKE_DL_LIBS})

# The tests make their model with Debian's python3-onnx, download through the
# egress test server and run an embedder beside the recognizer.
find_program(BV_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
list(APPEND BV_TRANSCRIPTION_TEST_DEPS bv::egress-test-support bv::inference)
# The result reader of the sessions is checked against a full JSON parser.
find_package(nlohmann_json REQUIRED)
list(APPEND BV_TRANSCRIPTION_TEST_DEPS nlohmann_json::nlohmann_json)
list(APPEND BV_TRANSCRIPTION_TEST_DEFINITIONS BV_PYTHON="${BV_DEBIAN_PYTHON}")
list(APPEND BV_TRANSCRIPTION_TEST_DEFINITIONS BV_INFERENCE_TEST_DIR="${CMAKE_SOURCE_DIR}/components/inference/tests")
# The inference tests' helpers: temporary folders, programs run by argv, the engine.
list(APPEND BV_TRANSCRIPTION_TEST_INCLUDES ${CMAKE_SOURCE_DIR}/components)
