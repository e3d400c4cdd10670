#pragma once
// The account service's command: where the pages send their account calls.
#include <string>
#include <vector>

#include "account/address.hpp"
#include "dispatch/dispatch.hpp"

namespace bv::account {

// The setting as read at start, shared with the command; fixed for the run.
struct ServiceSetting {
  ServiceAddress address;
  std::string scheme = "app";
};

// account_service_address (no arguments, event loop): the base address of
// page_base for the registered ServiceSetting.
void add_commands(std::vector<dispatch::Command>& table);

}  // namespace bv::account
