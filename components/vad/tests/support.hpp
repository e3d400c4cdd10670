#pragma once
// Shared helpers of the voice-activity tests: the engine, the real model, the
// generated models and a local HTTPS mirror with a throwaway authority.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "egress/gate.hpp"
#include "egress/ledger.hpp"
#include "inference/tests/support.hpp"

namespace bv::vad::testing {

namespace fs = std::filesystem;
using inference::testing::ensure_engine;
using inference::testing::read_bytes;
using inference::testing::run_program;
using inference::testing::TempDir;
using inference::testing::write_bytes;

inline const fs::path kSileroModel = BV_SILERO_MODEL;

// The generated models of make_vad_models.py, made once per test process.
struct VadModels {
  fs::path no_output, no_state, empty_output, short_state, echo;
};
const VadModels& vad_models();

// A local HTTPS server on 127.0.0.1 that serves the real model below the
// origins "/good", "/other" (one byte changed), "/long" (one byte more) and
// "/stall" (never answers); started on first use, stopped at exit.
class Mirror {
 public:
  static constexpr const char* kHost = "vad-mirror.test";
  Mirror();
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // "https://vad-mirror.test:PORT/<route>"
  std::string origin(const std::string& route) const;
  // Trusts the throwaway authority only, maps the host to 127.0.0.1 and
  // records into `ledger`.
  egress::GateOptions options(egress::EgressLedger& ledger) const;

 private:
  TempDir dir_;
  std::string ca_pem_;
  int pid_ = -1;
  int port_ = 0;
};

Mirror& mirror();

// Collects every event its ledger hands to it.
struct LedgerProbe {
  LedgerProbe();
  std::vector<egress::EgressEvent> events();
  egress::EgressLedger ledger;

 private:
  std::mutex mutex_;
  std::vector<egress::EgressEvent> events_;
};

}  // namespace bv::vad::testing
