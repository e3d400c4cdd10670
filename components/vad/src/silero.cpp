// One Silero VAD session on the loaded inference engine, opened by the shared
// session recipe. Runs go to the runtime directly: the input tensors lie
// over buffers of this object and the output values of the first good run are
// handed back to the runtime on every later run, so a frame costs no
// allocation of ours once the session is warm.
#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "inference/engine.hpp"
#include "inference/runtime.hpp"
#include "vad/model.hpp"

namespace bv::vad {

namespace fs = std::filesystem;
namespace ort = inference::ort;
using inference::Runtime;
using inference::take_status;

namespace {

constexpr std::size_t kInputSamples = kContextSamples + kFrameSamples;
constexpr std::int64_t kInputShape[] = {1, static_cast<std::int64_t>(kInputSamples)};
constexpr std::int64_t kStateShape[] = {2, 1, 128};
constexpr std::int64_t kRateShape[] = {1};
constexpr const char* kInputNames[] = {"input", "state", "sr"};

struct Output {
  const char* name;
  bool present = false;
  ort::OrtValue* value = nullptr;  // kept from the last good run
  std::size_t count = 0;           // its element count, known once kept
};

}  // namespace

struct SileroVad::Impl {
  const Runtime* rt = nullptr;
  std::optional<inference::Session> opened;
  ort::OrtSession* session = nullptr;  // opened's handle
  std::array<float, kInputSamples> input{};
  std::array<float, kStateValues> state_in{};
  std::int64_t sr = kSampleRate;
  std::array<float, kStateValues> state{};
  std::array<float, kContextSamples> context{};
  std::array<ort::OrtValue*, 3> inputs{};
  Output output{"output"};
  Output state_n{"stateN"};
  // The outputs the model has, in the order they are asked for.
  std::array<const char*, 2> asked{};
  std::array<Output*, 2> asked_slots{};
  std::size_t asked_count = 0;

  ~Impl() {
    if (rt == nullptr) return;
    for (ort::OrtValue* v : inputs) {
      if (v != nullptr) rt->api.ReleaseValue(v);
    }
    drop_outputs();
  }

  void drop_outputs() {
    for (Output* o : {&output, &state_n}) {
      if (o->value != nullptr) rt->api.ReleaseValue(o->value);
      o->value = nullptr;
      o->count = 0;
    }
  }

  std::optional<std::string> status(ort::OrtStatus* s) const { return take_status(*rt, s); }

  // The element count of a fresh output value, or the engine's text when it
  // is not a tensor of 32-bit floats.
  std::expected<std::size_t, std::string> float_count(ort::OrtValue* value) const {
    const ort::Api& api = rt->api;
    int is_tensor = 0;
    if (auto err = status(api.IsTensor(value, &is_tensor))) return std::unexpected(*err);
    if (is_tensor == 0) return std::unexpected("the value is not a tensor");
    ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto err = status(api.GetTensorTypeAndShape(value, &info))) return std::unexpected(*err);
    ort::ONNXTensorElementDataType type = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t count = 0;
    std::optional<std::string> err = status(api.GetTensorElementType(info, &type));
    if (!err) err = status(api.GetTensorShapeElementCount(info, &count));
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (err) return std::unexpected(*err);
    if (type != ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected("the tensor does not hold 32-bit floats");
    return count;
  }

  std::expected<std::span<const float>, std::string> floats(const Output& o) const {
    if (o.count == 0) return std::span<const float>();
    void* data = nullptr;
    if (auto err = status(rt->api.GetTensorMutableData(o.value, &data))) return std::unexpected(*err);
    if (data == nullptr) return std::unexpected("the tensor has no data");
    return std::span<const float>(static_cast<const float*>(data), o.count);
  }
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

std::span<const float> SileroVad::state() const { return impl_->state; }
std::span<const float> SileroVad::context() const { return impl_->context; }

namespace {

std::unexpected<VadError> load_error(std::string message) { return std::unexpected(VadError::load(std::move(message))); }

}  // namespace

std::expected<SileroVad, VadError> SileroVad::load(const fs::path& model_path) {
  if (auto ready = inference::require_local_ai_engine(); !ready) return load_error(ready.error());
  const Runtime* rt = inference::engine_runtime();
  if (rt == nullptr) return load_error(std::string(inference::kNotReadyText));
  std::error_code ec;
  if (!fs::exists(model_path, ec)) return load_error(fmt::format("File at `{}` does not exist", model_path.string()));

  const ort::Api& api = rt->api;
  auto impl = std::make_unique<Impl>();
  impl->rt = rt;
  // One live source costs one core at most; the recipe already keeps idle
  // threads from spinning.
  inference::SessionOptions options;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  auto session = inference::Session::open(model_path, options);
  if (!session) return load_error(session.error());
  impl->opened.emplace(std::move(*session));
  impl->session = impl->opened->handle();
  impl->output.present = impl->opened->has_output(impl->output.name);
  impl->state_n.present = impl->opened->has_output(impl->state_n.name);
  for (Output* o : {&impl->output, &impl->state_n}) {
    if (!o->present) continue;
    impl->asked[impl->asked_count] = o->name;
    impl->asked_slots[impl->asked_count] = o;
    ++impl->asked_count;
  }

  std::optional<std::string> err;
  auto make_input = [&](std::size_t slot, void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                        ort::ONNXTensorElementDataType type) {
    return take_status(*rt, api.CreateTensorWithDataAsOrtValue(rt->cpu_memory, data, bytes, shape.data(), shape.size(),
                                                               type, &impl->inputs[slot]));
  };
  err = make_input(0, impl->input.data(), sizeof(impl->input), kInputShape, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!err) {
    err = make_input(1, impl->state_in.data(), sizeof(impl->state_in), kStateShape,
                     ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  if (!err) err = make_input(2, &impl->sr, sizeof(impl->sr), kRateShape, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (err) return load_error(*err);
  return SileroVad(std::move(impl));
}

std::expected<float, VadError> SileroVad::predict(std::span<const float> frame) {
  if (frame.size() != kFrameSamples) return std::unexpected(VadError::frame_size(kFrameSamples, frame.size()));
  Impl& m = *impl_;
  std::copy(m.context.begin(), m.context.end(), m.input.begin());
  // A sample that is not finite would carry into the recurrent state and
  // spoil every later frame; it is heard as silence instead.
  std::transform(frame.begin(), frame.end(), m.input.begin() + kContextSamples,
                 [](float s) { return std::isfinite(s) ? s : 0.0F; });
  std::copy(m.input.end() - kContextSamples, m.input.end(), m.context.begin());
  m.state_in = m.state;

  const ort::Api& api = m.rt->api;
  if (m.asked_count > 0) {
    std::array<ort::OrtValue*, 2> out{};
    for (std::size_t i = 0; i < m.asked_count; ++i) out[i] = m.asked_slots[i]->value;
    if (auto err = m.status(api.Run(m.session, nullptr, kInputNames, m.inputs.data(), m.inputs.size(), m.asked.data(),
                                    m.asked_count, out.data()))) {
      // Values the runtime made for this run are released; kept ones are
      // dropped too, so the next run starts from fresh outputs.
      for (std::size_t i = 0; i < m.asked_count; ++i) {
        if (out[i] != nullptr && out[i] != m.asked_slots[i]->value) api.ReleaseValue(out[i]);
      }
      m.drop_outputs();
      return std::unexpected(VadError::inference(*err));
    }
    std::array<bool, 2> fresh{};
    for (std::size_t i = 0; i < m.asked_count; ++i) {
      Output& o = *m.asked_slots[i];
      if (out[i] == o.value) continue;  // reused: same type and size as checked before
      if (o.value != nullptr) api.ReleaseValue(o.value);
      o.value = out[i];
      o.count = 0;
      fresh[i] = true;
    }
    for (std::size_t i = 0; i < m.asked_count; ++i) {
      if (!fresh[i]) continue;
      auto count = m.float_count(m.asked_slots[i]->value);
      if (!count) {
        m.drop_outputs();
        return std::unexpected(VadError::inference(count.error()));
      }
      m.asked_slots[i]->count = *count;
    }
  }

  if (!m.output.present) return std::unexpected(VadError::inference("model produced no 'output' tensor"));
  auto probs = m.floats(m.output);
  if (!probs) return std::unexpected(VadError::inference(probs.error()));
  if (probs->empty()) return std::unexpected(VadError::inference("model's 'output' tensor was empty"));
  const float probability = (*probs)[0];

  if (!m.state_n.present) return std::unexpected(VadError::inference("model produced no 'stateN' tensor"));
  auto next = m.floats(m.state_n);
  if (!next) return std::unexpected(VadError::inference(next.error()));
  if (next->size() != kStateValues) {
    return std::unexpected(VadError::inference(
        fmt::format("model's 'stateN' tensor has {} values, expected {}", next->size(), kStateValues)));
  }
  std::copy(next->begin(), next->end(), m.state.begin());
  return probability;
}

}  // namespace bv::vad
