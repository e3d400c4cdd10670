# The cloud stream (area cloud_stream): TLS on OpenSSL, the egress ledger and
# host settings. Its tests and benchmark talk to tests/fake_vendor.py (on
# Debian's python3-websockets) through tests/cloud_stream/fake_vendor.cpp.
find_package(OpenSSL 3 REQUIRED)
list(APPEND BV_TRANSCRIPTION_DEPS bv::egress OpenSSL::SSL OpenSSL::Crypto)

find_program(BV_CLOUD_STREAM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(bv_cloud_stream_fake_definitions
    BV_CLOUD_STREAM_PYTHON="${BV_CLOUD_STREAM_PYTHON}"
    BV_CLOUD_STREAM_FAKE_VENDOR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_vendor.py")
list(APPEND BV_TRANSCRIPTION_TEST_DEFINITIONS ${bv_cloud_stream_fake_definitions})

# The benchmark target exists only after this hook; it takes the server's
# client side once the directory is done.
function(bv_cloud_stream_bench_setup)
  if(TARGET bv_transcription_bench)
    target_sources(bv_transcription_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/cloud_stream/fake_vendor.cpp)
    target_include_directories(bv_transcription_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/cloud_stream)
    target_compile_definitions(bv_transcription_bench PRIVATE ${bv_cloud_stream_fake_definitions})
  endif()
endfunction()
cmake_language(DEFER CALL bv_cloud_stream_bench_setup)
list(APPEND BV_TRANSCRIPTION_TEST_DEPS bv::egress-test-support)
