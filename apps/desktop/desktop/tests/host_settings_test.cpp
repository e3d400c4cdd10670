// Download hosts set by the data folder's "egress-hosts.json".
#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "egress/hosts.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

TEST(EgressHostSettings, AFileOfValidHostsAppliesAndAnythingElseChangesNothing) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string maker_download;
    std::string model_hub;
  };
  const std::string d = egress::default_egress_hosts().maker_download;
  const std::string h = egress::default_egress_hosts().model_hub;
  const Case cases[] = {
      {"no file", "", d, h},
      {"two hosts", R"({"maker_download": "127.0.0.1:8443", "model_hub": "models.example"})", "127.0.0.1:8443",
       "models.example"},
      {"a path in a host", R"({"maker_download": "evil.example/x", "model_hub": "models.example"})", d, h},
      {"user part", R"({"maker_download": "me@evil.example"})", d, h},
      {"port out of range", R"({"maker_download": "a.example:70000"})", d, h},
      {"unknown key", R"({"maker_download": "a.example", "proxy": "b.example"})", d, h},
      {"not text", R"({"maker_download": 5})", d, h},
      {"not an object", R"(["a.example"])", d, h},
      {"not JSON", "maker_download=a.example", d, h},
      {"too long", R"({"maker_download": "a.example", "x": ")" + std::string(70'000, 'a') + R"("})", d, h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    egress::set_egress_hosts(egress::default_egress_hosts());
    testing::TempDir dir;
    if (!c.file.empty()) testing::write_text(dir / "egress-hosts.json", c.file);
    apply_egress_host_settings(dir.path());
    EXPECT_EQ(egress::egress_hosts().maker_download, c.maker_download);
    EXPECT_EQ(egress::egress_hosts().model_hub, c.model_hub);
    EXPECT_EQ(egress::egress_hosts().maker_mirror, egress::default_egress_hosts().maker_mirror);
  }
  egress::set_egress_hosts(egress::default_egress_hosts());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
