// The local HTTPS server of the download tests ends with the test program,
// also when the program dies without running its exit handlers.
#include <gtest/gtest.h>

#include "test-support/helper_process.hpp"
#include "test_server.hpp"

namespace bv::egress::testing {
namespace {
namespace BV_UNITY_ID {

TEST(HelperServer, DISABLED_StartsAndDies) { bv::testing::report_helper_and_die(test_server().pid()); }

TEST(HelperServer, EndsWithATestProgramKilledMidRun) {
  EXPECT_TRUE(bv::testing::helper_dies_with_its_test("HelperServer.DISABLED_StartsAndDies"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::egress::testing
