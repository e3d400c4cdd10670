#include "egress/hosts.hpp"

#include <mutex>

namespace bv::egress {

std::array<std::string_view, 4> EgressHosts::platform_retry_hosts() const {
  return {model_hub, maker_download, maker_mirror, raw_files};
}

std::vector<std::string> EgressHosts::mirror_origins() const {
  return {"https://" + maker_download, "https://" + maker_mirror};
}

EgressHosts default_egress_hosts() {
  return EgressHosts{
      .model_hub = "huggingface.co",
      .maker_download = "dl.brisvander.app",
      .maker_mirror = "mirror.brisvander.app",
      .raw_files = "raw.githubusercontent.com",
      .relay = "relay.brisvander.app",
      .update_feed = "updates.brisvander.app",
  };
}

namespace {
struct HostSettings {
  std::mutex mutex;
  EgressHosts hosts = default_egress_hosts();
};
HostSettings& settings() {
  static HostSettings s;
  return s;
}
}  // namespace

EgressHosts egress_hosts() {
  std::lock_guard l(settings().mutex);
  return settings().hosts;
}

void set_egress_hosts(EgressHosts hosts) {
  std::lock_guard l(settings().mutex);
  settings().hosts = std::move(hosts);
}

}  // namespace bv::egress
