// The fake vendor server ends with the test program that started it, also
// when the program dies without running its destructors.
#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "test-support/helper_process.hpp"

namespace bv::transcription::cloud_stream {
namespace {
namespace BV_UNITY_ID {

TEST(FakeVendorProcess, DISABLED_StartsAndDies) {
  testing::FakeVendor server(R"({"connections":[{"actions":[]}]})");
  bv::testing::report_helper_and_die(server.pid());
}

TEST(FakeVendorProcess, EndsWithATestProgramKilledMidRun) {
  EXPECT_TRUE(bv::testing::helper_dies_with_its_test("FakeVendorProcess.DISABLED_StartsAndDies"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_stream
