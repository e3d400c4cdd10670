#include "context/config.hpp"

#include <algorithm>
#include <charconv>

#include "base/panic.hpp"

namespace bv::context {

namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_ident_list(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (!(c >= '0' && c <= '9')) digits = false;
    }
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bv::Result<Url> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bv::fail("relative URL without a base");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return bv::fail("invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_u64(authority.substr(colon + 1), port) || port > 65535) return bv::fail("invalid port number");
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return bv::fail("empty host");
  for (char c : authority)
    if (c == ' ' || c == '@' || c == '\\') return bv::fail("invalid domain character");
  u.host = std::string(authority);
  return u;
}

bv::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_ident_list(v.build, false)) return bv::fail("invalid build metadata");
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_ident_list(v.pre, true)) return bv::fail("invalid pre-release");
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bv::fail("expected major.minor.patch");
    if (!parse_u64(core.substr(0, dot), *parts[i])) return bv::fail("invalid version number");
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : (pa.empty() ? -1 : 1);
    const auto da = pa.find('.'), db = pb.find('.');
    const auto ia = pa.substr(0, da), ib = pb.substr(0, db);
    std::uint64_t na = 0, nb = 0;
    const bool numa = parse_u64(ia, na) || ia == "0", numb = parse_u64(ib, nb) || ib == "0";
    if (numa && numb) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (numa != numb) {
      return numa ? -1 : 1;
    } else if (ia != ib) {
      return ia < ib ? -1 : 1;
    }
    pa = da == std::string_view::npos ? std::string_view{} : pa.substr(da + 1);
    pb = db == std::string_view::npos ? std::string_view{} : pb.substr(db + 1);
  }
}

bool exempts(const RewriteExemptions& exemptions, std::string_view directive) {
  if (const bool* all = std::get_if<bool>(&exemptions)) return *all;
  const auto& list = std::get<std::vector<std::string>>(exemptions);
  return std::find(list.begin(), list.end(), directive) != list.end();
}

const nlohmann::json* AppConfiguration::plugin(std::string_view name) const {
  const auto it = plugins.find(std::string(name));
  return it == plugins.end() ? nullptr : &it->second;
}

std::string built_in_content_policy(std::string_view account_origin, std::string_view account_socket_origin) {
  std::string p;
  auto add = [&](std::string_view name, std::initializer_list<std::string_view> sources) {
    if (!p.empty()) p += "; ";
    p += name;
    for (auto s : sources) {
      p += ' ';
      p += s;
    }
  };
  add("default-src", {"'self'"});
  add("script-src", {"'self'", "'wasm-unsafe-eval'"});
  add("style-src", {"'self'"});
  add("style-src-attr", {"'unsafe-inline'"});
  add("img-src", {"'self'", "data:", "blob:"});
  add("font-src", {"'self'", "data:"});
  // The account service: a remote one and its socket by name; the built-in
  // one lives under the app's own origin, which 'self' covers.
  std::vector<std::string_view> connect = {"'self'"};
  for (auto origin : {account_origin, account_socket_origin})
    if (!origin.empty()) connect.push_back(origin);
  for (auto origin : {kDownloadsOrigin, kCommandOrigin, kCommandHttpOrigin}) connect.push_back(origin);
  if (!p.empty()) p += "; ";
  p += "connect-src";
  for (auto s : connect) {
    p += ' ';
    p += s;
  }
  add("frame-src", {"blob:"});
  add("worker-src", {"'self'", "blob:"});
  add("manifest-src", {"'self'"});
  add("object-src", {"'none'"});
  add("base-uri", {"'self'"});
  add("form-action", {"'self'"});
  add("frame-ancestors", {"'none'"});
  return p;
}

std::string built_in_update_pubkey() {
  // base64 of a minisign public-key file: a comment line naming the key id,
  // then "Ed", the 8-byte key id and the 32-byte Ed25519 key in base64.
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEM0RTE5QTcwMkI1RDhGMzYKUldRMmoxMHJjSnJoeE9YUW55RndYaUpmRGYwaDBrekVYQjg4dEdZd3VLRXJsV1FUL2MrZXIyWjEK";
}

AppConfiguration built_in_configuration() {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.security.content_policy = built_in_content_policy();
  auto dev = parse_url("http://localhost:5173/");
  if (!dev) bv::panic("development server address does not parse: " + dev.error());
  c.build.dev_url = std::move(*dev);
  c.build.front_end_dist = "../frontend/dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  nlohmann::json updater = nlohmann::json::object();
  updater["pubkey"] = built_in_update_pubkey();
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateEndpoint)});
  updater["windows"] = nlohmann::json{{"installMode", "passive"}};
  c.plugins.emplace("updater", std::move(updater));
  return c;
}

}  // namespace bv::context
