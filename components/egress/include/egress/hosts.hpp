#pragma once
// Host names of the outside services the back end talks to. They are settings
// with built-in defaults; code asks for them here and never spells them out.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace bv::egress {

struct EgressHosts {
  std::string model_hub;       // public model hub serving the on-device models
  std::string maker_download;  // the maker's download host (first mirror)
  std::string maker_mirror;    // the maker's object-storage mirror host (second mirror)
  std::string raw_files;       // raw-file host of a public code-hosting service
  std::string relay;           // the maker's relay for one speech service
  std::string update_feed;     // the maker's update feed host

  // The four hosts a model download may retry against the system's trust store.
  std::array<std::string_view, 4> platform_retry_hosts() const;
  // "https://" + download host, then "https://" + mirror host.
  std::vector<std::string> mirror_origins() const;
};

EgressHosts default_egress_hosts();

// The process's current settings (the defaults until replaced).
EgressHosts egress_hosts();
void set_egress_hosts(EgressHosts hosts);

}  // namespace bv::egress
