#pragma once
// Shared helpers of the voice-activity tests: the engine, the real model, the
// generated models and the real model served over HTTPS on 127.0.0.1.
#include <filesystem>
#include <string>

#include "egress/gate.hpp"
#include "inference/tests/support.hpp"
#include "test_server.hpp"

namespace bv::vad::testing {

namespace fs = std::filesystem;
using egress::testing::LedgerProbe;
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

// A mirror origin on the shared test server: "good" serves the real model,
// "other" the model with one byte changed, "long" the model and one byte
// more; any other route has no file.
std::string mirror_origin(const std::string& route);
// An origin that accepts connections and never answers.
std::string silent_origin();
// An origin whose server holds every request for seconds before answering.
std::string stalled_origin();
// Gate options that trust the test server and record into `ledger`.
egress::GateOptions mirror_options(egress::EgressLedger& ledger);

}  // namespace bv::vad::testing
