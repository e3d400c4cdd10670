#include "support.hpp"

#include <cstdint>
#include <span>

#include "vad/model.hpp"

namespace bv::vad::testing {

const VadModels& vad_models() {
  static TempDir dir;
  static const VadModels made = [] {
    const int rc = run_program({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/make_vad_models.py", dir.path().string()});
    if (rc != 0) ADD_FAILURE() << "make_vad_models.py exited with " << rc;
    return VadModels{dir / "no_output.onnx", dir / "no_state.onnx", dir / "empty_output.onnx",
                     dir / "short_state.onnx", dir / "echo.onnx"};
  }();
  return made;
}

namespace {
namespace BV_UNITY_ID {

void put_model(const std::string& route, std::string bytes) {
  const std::string name = route + "/a/" + std::string(kModelSha256) + "/" + std::string(kModelFileName);
  egress::testing::test_server().put_file(
      name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace BV_UNITY_ID
}  // namespace

std::string mirror_origin(const std::string& route) {
  static const bool served = [] {
    const std::string model = read_bytes(kSileroModel);
    std::string other = model;
    other[other.size() / 2] ^= 0x01;
    BV_UNITY_ID::put_model("good", model);
    BV_UNITY_ID::put_model("other", other);
    BV_UNITY_ID::put_model("long", model + '\0');
    return true;
  }();
  (void)served;
  return egress::testing::test_server().url("models.test", "/files/" + route);
}

std::string silent_origin() {
  return "https://127.0.0.1:" + std::to_string(egress::testing::test_server().silent_port());
}

std::string stalled_origin() { return egress::testing::test_server().url("models.test", "/stall/5000"); }

egress::GateOptions mirror_options(egress::EgressLedger& ledger) {
  return egress::testing::test_server().options(ledger);
}

}  // namespace bv::vad::testing
