#pragma once
// The built-in account service: what the pages' account calls reach when no
// remote service is set. It serves one person on this computer: one local
// workspace and one local user, made on first sign-in and kept in a small
// store in the data folder. A code is approved here, on this computer: a
// poll completes once its signature verifies against the public key sent at
// start (ES256 over the device code). Services only a remote account can give
// answer at once that they are not available; telemetry is accepted and
// dropped. Nothing leaves this computer.
//
// Wire form: JSON bodies; failures {"error":{"code","message"}} with the
// status below. Paths, beneath the route's prefix:
//   POST /auth/device/start     {platform, hostname, appVersion, osVersion, publicKey, keyAlg}
//                               -> {deviceCode, userCode, verificationUriComplete, expiresIn, interval}
//   POST /auth/device/poll      {deviceCode, signature}
//                               -> {status:"completed", session:{accessToken, refreshToken, workspaceId},
//                                   deviceId, workspaceId, deviceRefreshToken}
//                                  {status:"denied"} for a bad or missing signature
//                                  410 device.enrollment_not_found (unknown or expired code)
//   POST /auth/device/pending   {code | userCode}              (signed in) -> the request's computer
//   POST /auth/device/approve   {userCode}                     (signed in) -> {approved:true}
//   POST /auth/refresh          {refreshToken}                 -> {accessToken, refreshToken, workspaceId}
//   POST /auth/logout                                          (signed in) -> {}
//   POST /devices/enroll/start  as /auth/device/start          (signed in)
//   POST /devices/enroll/approve {userCode, workspaceId, self} (signed in) -> {approved:true}
//   POST /devices/enroll/poll   {deviceCode, signature}
//                               -> {status:"pending"} until approved, then
//                                  {status:"completed", deviceId, workspaceId, refreshToken}
//   GET  /me, /workspaces, /workspaces/<id>, /devices; DELETE /devices/<id>   (signed in)
//   GET  /realtime/sessions/active -> {active:false}           (signed in)
//   GET, POST /consents: the consent records as recorded       (signed in)
//   /telemetry/...: 202, dropped.  Remote-only services: 503 service.not_available.
// Signed-in calls carry "Authorization: Bearer <accessToken>": 401
// auth.missing_token without one, auth.invalid_token for any other token.
// An access token lasts until sign-out or the next refresh: the pages keep it
// across restarts, and a token that lapsed by itself would strand them.
// Bodies over 64 KiB: 413 request.too_large; malformed JSON: 400
// request.invalid_json; other paths 404 not_found.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "webview-shell/shell.hpp"

namespace bv::account {

inline constexpr std::string_view kStoreFolderName = "built-in-account";
inline constexpr std::string_view kStoreFileName = "store.json";
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// The store is read back only up to kStoreFileLimit bytes. Consent records
// may fill it up to kConsentsStoreLimit, which leaves room for the largest
// sessions, computers and sign-ins the other requests can add.
inline constexpr std::size_t kStoreFileLimit = 8u << 20;
inline constexpr std::size_t kConsentsStoreLimit = kStoreFileLimit - (1u << 20);
inline constexpr std::chrono::seconds kCodeLifetime{300};
inline constexpr std::chrono::seconds kPollInterval{1};

using webview_shell::RouteRequest;
using webview_shell::RouteResponse;

class BuiltInService {
 public:
  // Opens (or, on first use, makes nothing yet) the store under data_dir. A
  // store file that cannot be read is moved aside and a fresh store begins;
  // the next sign-in start says so once.
  BuiltInService(std::filesystem::path data_dir, Clock& clock, std::string scheme = "app");
  ~BuiltInService();
  BuiltInService(const BuiltInService&) = delete;
  BuiltInService& operator=(const BuiltInService&) = delete;

  RouteResponse handle(const RouteRequest& request);

  // The file the store lives in, and where a damaged one was put aside.
  std::filesystem::path store_file() const;
  std::optional<std::filesystem::path> set_aside_file() const;

  struct State;

 private:
  std::unique_ptr<Guarded<State>> state_;
};

// The shell route of the built-in service under kBuiltInPrefix.
webview_shell::Route built_in_route(std::shared_ptr<BuiltInService> service);

}  // namespace bv::account
