// Our declarations of the runtime's C interface, run against the real
// library: a generated model and the shipped Silero voice-activity model.
#include <cmath>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "inference/runtime.hpp"
#include "support.hpp"
#include "test-support/threads.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine has to be made ready before its runtime is asked for. The pointer is borrowed:
    // the tests use it but do not release it.
    ensure_engine();
    rt_ = engine_runtime();
    ASSERT_NE(rt_, nullptr);
  }
  const Runtime* rt_ = nullptr;
};

TEST_F(RuntimeTest, VersionAndStatusEntries) {
  EXPECT_EQ(rt_->version, "1.22.0");
  ort::OrtStatus* status = rt_->api.CreateStatus(ort::ORT_INVALID_GRAPH, "made by the test");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(rt_->api.GetErrorCode(status), ort::ORT_INVALID_GRAPH);
  // The message belongs to the status, so it has to be read before the release below.
  EXPECT_STREQ(rt_->api.GetErrorMessage(status), "made by the test");
  rt_->api.ReleaseStatus(status);
  // A null status is the interface's way of saying success, and it becomes an empty optional; a
  // real one gives its message.
  EXPECT_EQ(take_status(*rt_, nullptr), std::nullopt);
  EXPECT_EQ(take_status(*rt_, rt_->api.CreateStatus(ort::ORT_FAIL, "boom")), "boom");

  // The entries only the loader's failure paths call, made and released once here.
  ort::OrtMemoryInfo* info = nullptr;
  ASSERT_EQ(take_status(*rt_, rt_->api.CreateCpuMemoryInfo(ort::OrtDeviceAllocator, ort::OrtMemTypeDefault, &info)),
            std::nullopt);
  ASSERT_NE(info, nullptr);
  rt_->api.ReleaseMemoryInfo(info);
  ort::OrtEnv* env = nullptr;  // the process environment again, with one more reference
  ASSERT_EQ(take_status(*rt_, rt_->api.CreateEnv(ort::ORT_LOGGING_LEVEL_ERROR, "test", &env)), std::nullopt);
  EXPECT_EQ(env, rt_->env);
  // Drops only the reference taken here; the environment itself lives on for the sessions of the
  // other tests.
  rt_->api.ReleaseEnv(env);
}

TEST_F(RuntimeTest, TinyModelGivesTheValuesComputedHere) {
  auto session = Session::open(models().tiny);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"x", "k"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"y", "z"}));

  const std::vector<float> x{1.0f, -2.0f, 0.5f, 3.0f, 0.25f, -1.0f};
  auto xt = Tensor::float32(x, {2, 3});
  ASSERT_TRUE(xt.has_value()) << xt.error();
  auto kt = Tensor::int64({7, -4}, {2});
  ASSERT_TRUE(kt.has_value()) << kt.error();
  // The inputs hold pointers to the tensors, so these must stay alive until the run is over.
  const Session::Input inputs[] = {{"x", &*xt}, {"k", &*kt}};
  // Asked for in the opposite order to the model's own, to show that results follow the request: z
  // is at 0 and y at 1.
  const char* const outputs[] = {"z", "y"};
  auto out = session->run(inputs, outputs);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 2u);

  auto y_shape = (*out)[1].shape();
  ASSERT_TRUE(y_shape.has_value());
  EXPECT_EQ(*y_shape, (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ((*out)[1].element_type().value(), ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  auto y = (*out)[1].floats();
  ASSERT_TRUE(y.has_value()) << y.error();
  ASSERT_EQ(y->size(), 4u);
  const float bias[2] = {0.5f, -1.0f};
  for (int r = 0; r < 2; ++r) {
    for (int j = 0; j < 2; ++j) {
      double want = bias[j];
      // Matrix product plus bias, with weight (2i + j + 1) / 4. Row 0, column 0: 0.5 + 1 * 0.25 -
      // 2 * 0.75 + 0.5 * 1.25 = -0.125.
      for (int i = 0; i < 3; ++i) want += x[r * 3 + i] * (2 * i + j + 1) / 4.0;
      EXPECT_NEAR((*y)[r * 2 + j], want, 1e-6) << "row " << r << " column " << j;
    }
  }
  auto z = (*out)[0].floats();
  ASSERT_TRUE(z.has_value());
  // z is k times three: 7 gives 21 and -4 gives -12.
  EXPECT_EQ(std::vector<float>(z->begin(), z->end()), (std::vector<float>{21.0f, -12.0f}));
}

TEST_F(RuntimeTest, RunAndTensorErrorsComeBackAsTexts) {
  auto session = Session::open(models().tiny);
  ASSERT_TRUE(session.has_value());
  auto xt = Tensor::float32({1, 2, 3}, {1, 3});
  ASSERT_TRUE(xt.has_value());
  // The model also takes "k"; leaving it out must come back as an error text.
  const Session::Input missing_k[] = {{"x", &*xt}};
  const char* const outputs[] = {"y"};
  auto r = session->run(missing_k, outputs);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());

  auto wrong_type = Tensor::int64({1, 2, 3}, {1, 3});
  ASSERT_TRUE(wrong_type.has_value());
  auto kt = Tensor::int64({1}, {1});
  const Session::Input typed_wrong[] = {{"x", &*wrong_type}, {"k", &*kt}};
  EXPECT_FALSE(session->run(typed_wrong, outputs).has_value());

  // Two values cannot fill a shape of three, and a negative dimension is refused as well.
  EXPECT_FALSE(Tensor::float32({1, 2}, {3}).has_value());
  EXPECT_FALSE(Tensor::int64({1}, {-1}).has_value());
  auto kz = Tensor::int64({5}, {1});
  ASSERT_TRUE(kz.has_value());
  // Reading int64 data as floats is refused, not reinterpreted.
  EXPECT_FALSE(kz->floats().has_value());

  auto no_model = Session::open(models().tiny.parent_path() / "absent.onnx");
  ASSERT_FALSE(no_model.has_value());
  EXPECT_FALSE(no_model.error().empty());
}

// A session entry the runtime acts on proves the configuration slot: with
// "session.load_model_format" set to "ORT" an ONNX file no longer loads.
TEST_F(RuntimeTest, SessionConfigEntryReachesTheRuntime) {
  const ort::Api& api = rt_->api;
  // The round without the entry is the control: the same options open the same file, so the
  // failure in the other round comes from the entry alone.
  for (bool ort_format : {false, true}) {
    SCOPED_TRACE(ort_format);
    ort::OrtSessionOptions* options = nullptr;
    ASSERT_EQ(take_status(*rt_, api.CreateSessionOptions(&options)), std::nullopt);
    ASSERT_EQ(take_status(*rt_, api.SetIntraOpNumThreads(options, 1)), std::nullopt);
    ASSERT_EQ(take_status(*rt_, api.SetInterOpNumThreads(options, 1)), std::nullopt);
    if (ort_format) {
      ASSERT_EQ(take_status(*rt_, api.AddSessionConfigEntry(options, "session.load_model_format", "ORT")),
                std::nullopt);
    }
    ort::OrtSession* session = nullptr;
    auto err = take_status(*rt_, api.CreateSession(rt_->env, models().tiny.c_str(), options, &session));
    // An EXPECT, so that the test goes on to the releases below even when the check fails.
    EXPECT_EQ(err.has_value(), ort_format) << err.value_or("");
    // The pointer stays null when the session could not be made, and then there is nothing to
    // release; the options are released in both cases.
    if (session != nullptr) api.ReleaseSession(session);
    api.ReleaseSessionOptions(options);
  }
}

// The optimisation level and the optimised-model path prove their slots by
// what the engine writes: the basic level folds the constant product away.
TEST_F(RuntimeTest, OptimisationLevelAndOptimisedModelPathReachTheRuntime) {
  TempDir dir;
  for (auto level : {ort::ORT_DISABLE_ALL, ort::ORT_ENABLE_BASIC}) {
    SCOPED_TRACE(level);
    SessionOptions options;
    options.graph_optimization = level;
    options.optimized_model_path = dir / "optimised.onnx";
    auto session = Session::open(models() / "foldable.onnx", options);
    ASSERT_TRUE(session.has_value()) << session.error();
    const std::string written = read_bytes(dir / "optimised.onnx");
    ASSERT_FALSE(written.empty());
    // ONNX stores operator names as plain text, so a search of the file's bytes tells whether the
    // multiplication is still in the graph.
    EXPECT_EQ(written.find("Mul") != std::string::npos, level == ort::ORT_DISABLE_ALL);
    auto x = Tensor::float32({1.0f, -2.0f}, {2});
    ASSERT_TRUE(x.has_value());
    const Session::Input inputs[] = {{"x", &*x}};
    const char* const outputs[] = {"y"};
    auto out = session->run(inputs, outputs);
    ASSERT_TRUE(out.has_value()) << out.error();
    auto y = (*out)[0].floats();
    ASSERT_TRUE(y.has_value());
    // Both levels must give the same values, x + 6: folding changes the graph and not the result.
    EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{7.0f, 4.0f}));
  }
}

// The intra-op count reaches the runtime: a pool of n threads adds n - 1
// workers to the process, so one thread adds none and three add two.
TEST_F(RuntimeTest, IntraOpThreadCountSizesTheSessionPool) {
  auto threads = [] { return bv::testing::live_thread_count(); };
  for (int count : {1, 3}) {
    SCOPED_TRACE(count);
    SessionOptions options;
    options.intra_op_threads = count;
    options.inter_op_threads = 1;
    // Counted right before the session opens, so that the difference below holds only the threads
    // the session starts; a thread started elsewhere in between would upset it.
    const std::size_t before = threads();
    auto session = Session::open(models() / "foldable.onnx", options);
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_EQ(threads() - before, static_cast<std::size_t>(count - 1));
    auto x = Tensor::float32({1.0f, -2.0f}, {2});
    ASSERT_TRUE(x.has_value());
    const Session::Input inputs[] = {{"x", &*x}};
    const char* const outputs[] = {"y"};
    ASSERT_TRUE(session->run(inputs, outputs).has_value());
  }
}

TEST_F(RuntimeTest, SileroVoiceModelRunsOneFrame) {
  // Pins the exact model file, since the names, shapes and ranges checked below hold for that
  // file.
  ASSERT_EQ(sha256_hex(read_bytes(kSileroModel)), "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f");
  auto session = Session::open(kSileroModel);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"input", "state", "sr"}));

  // Runs one frame and returns the output value and the shape of the new state. On failure the
  // value is -1, which the range checks below reject.
  auto run_frame = [&](const std::vector<float>& frame) -> std::pair<float, std::vector<std::int64_t>> {
    auto input = Tensor::float32(frame, {1, 512});
    // A fresh state of 2 * 1 * 128 zeros for each call, so the tone is not influenced by the
    // silence run before it.
    auto state = Tensor::float32(std::vector<float>(2 * 128, 0.0f), {2, 1, 128});
    // The empty shape makes a scalar, which holds exactly one value.
    auto rate = Tensor::int64({16000}, {});
    EXPECT_TRUE(input && state && rate);
    const Session::Input inputs[] = {{"input", &*input}, {"state", &*state}, {"sr", &*rate}};
    const char* const outputs[] = {"output", "stateN"};
    auto out = session->run(inputs, outputs);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    if (!out) return {-1.0f, {}};
    auto p = (*out)[0].floats();
    EXPECT_TRUE(p.has_value() && p->size() == 1);
    return {p && !p->empty() ? (*p)[0] : -1.0f, (*out)[1].shape().value_or(std::vector<std::int64_t>{})};
  };

  auto [silence, state_shape] = run_frame(std::vector<float>(512, 0.0f));
  EXPECT_EQ(state_shape, (std::vector<std::int64_t>{2, 1, 128}));
  EXPECT_GE(silence, 0.0f);
  EXPECT_LT(silence, 0.5f);
  std::vector<float> tone(512);
  // A 220 Hz sine at half amplitude; 512 samples at 16000 a second last 32 ms, about seven
  // periods.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 220.0 * i / 16000.0);
  auto [loud, _] = run_frame(tone);
  // A pure tone is not speech, so only the range of a probability is checked and no particular
  // value.
  EXPECT_GE(loud, 0.0f);
  EXPECT_LE(loud, 1.0f);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
