// Linked only into test programs: they also take a loopback http address for
// the account service, so a local fake server can stand in for a remote one.
#include "account/address.hpp"

namespace {
[[maybe_unused]] const bool kLoopbackAllowed = (bv::account::allow_loopback_test_addresses(), true);
}  // namespace
