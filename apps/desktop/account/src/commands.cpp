#include "account/commands.hpp"

namespace bv::account {

void add_commands(std::vector<dispatch::Command>& table) {
  table.push_back(dispatch::command(
      "account_service_address", dispatch::RunMode::EventLoop,
      [](ServiceSetting& setting) { return page_base(setting.address, setting.scheme); },
      dispatch::State<ServiceSetting>{"setting"}));
}

}  // namespace bv::account
