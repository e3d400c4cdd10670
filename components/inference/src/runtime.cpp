#include "inference/runtime.hpp"

#include <algorithm>
#include <utility>

#include "inference/engine.hpp"

namespace bv::inference {

std::optional<std::string> take_status(const Runtime& runtime, ort::OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  const char* message = runtime.api.GetErrorMessage(status);
  std::string text = message != nullptr ? message : "unknown onnxruntime error";
  runtime.api.ReleaseStatus(status);
  return text;
}

namespace {
template <typename T>
Result<std::size_t> checked_count(std::span<const T> data, std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return fail("tensor dimensions must not be negative");
    count *= static_cast<std::size_t>(d);
  }
  if (count != data.size()) return fail("tensor data does not fill its shape");
  return count;
}
}  // namespace

struct Tensor::Info {
  ort::ONNXTensorElementDataType type;
  std::vector<std::int64_t> dims;
  std::size_t count;
};

template <typename T>
Result<Tensor> Tensor::make(std::vector<T> data, std::vector<std::int64_t> shape, std::vector<T> Tensor::*storage,
                            ort::ONNXTensorElementDataType type) {
  const Runtime* rt = engine_runtime();
  if (rt == nullptr) return fail(std::string(kNotReadyText));
  if (auto n = checked_count<T>(data, shape); !n) return fail(n.error());
  Tensor t(rt, nullptr);
  std::vector<T>& buffer = t.*storage;
  buffer = std::move(data);
  ort::OrtValue* value = nullptr;
  if (auto err = take_status(*rt, rt->api.CreateTensorWithDataAsOrtValue(rt->cpu_memory, buffer.data(),
                                                                         buffer.size() * sizeof(T), shape.data(),
                                                                         shape.size(), type, &value))) {
    return fail(*err);
  }
  t.value_ = value;
  return t;
}

Result<Tensor> Tensor::int64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape) {
  return make(std::move(data), std::move(shape), &Tensor::ints_, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

Result<Tensor> Tensor::float32(std::vector<float> data, std::vector<std::int64_t> shape) {
  return make(std::move(data), std::move(shape), &Tensor::floats_, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Tensor::Tensor(Tensor&& other) noexcept
    : runtime_(other.runtime_),
      value_(std::exchange(other.value_, nullptr)),
      ints_(std::move(other.ints_)),
      floats_(std::move(other.floats_)) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    if (value_ != nullptr) runtime_->api.ReleaseValue(value_);
    runtime_ = other.runtime_;
    value_ = std::exchange(other.value_, nullptr);
    ints_ = std::move(other.ints_);
    floats_ = std::move(other.floats_);
  }
  return *this;
}

Tensor::~Tensor() {
  if (value_ != nullptr) runtime_->api.ReleaseValue(value_);
}

Result<Tensor::Info> Tensor::info() const {
  if (value_ == nullptr) return fail("empty tensor value");
  const ort::Api& api = runtime_->api;
  int is_tensor = 0;
  if (auto err = take_status(*runtime_, api.IsTensor(value_, &is_tensor))) return fail(*err);
  if (is_tensor == 0) return fail("the value is not a tensor");
  ort::OrtTensorTypeAndShapeInfo* shape_info = nullptr;
  if (auto err = take_status(*runtime_, api.GetTensorTypeAndShape(value_, &shape_info))) return fail(*err);
  Info info{};
  std::size_t rank = 0;
  std::optional<std::string> err = take_status(*runtime_, api.GetTensorElementType(shape_info, &info.type));
  if (!err) err = take_status(*runtime_, api.GetDimensionsCount(shape_info, &rank));
  if (!err) {
    info.dims.resize(rank);
    err = take_status(*runtime_, api.GetDimensions(shape_info, info.dims.data(), rank));
  }
  if (!err) err = take_status(*runtime_, api.GetTensorShapeElementCount(shape_info, &info.count));
  api.ReleaseTensorTypeAndShapeInfo(shape_info);
  if (err) return fail(*err);
  return info;
}

Result<ort::ONNXTensorElementDataType> Tensor::element_type() const {
  auto i = info();
  if (!i) return fail(i.error());
  return i->type;
}

Result<std::vector<std::int64_t>> Tensor::shape() const {
  auto i = info();
  if (!i) return fail(i.error());
  return std::move(i->dims);
}

Result<std::span<const float>> Tensor::floats() const {
  auto i = info();
  if (!i) return fail(i.error());
  if (i->type != ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail("the tensor does not hold 32-bit floats");
  }
  void* data = nullptr;
  if (auto err = take_status(*runtime_, runtime_->api.GetTensorMutableData(value_, &data))) return fail(*err);
  if (i->count == 0) return std::span<const float>();
  if (data == nullptr) return fail("the tensor has no data");
  return std::span<const float>(static_cast<const float*>(data), i->count);
}

namespace {
Result<std::vector<std::string>> session_names(const Runtime& rt, const ort::OrtSession* session, bool inputs) {
  const ort::Api& api = rt.api;
  std::size_t count = 0;
  auto counter = inputs ? api.SessionGetInputCount : api.SessionGetOutputCount;
  auto namer = inputs ? api.SessionGetInputName : api.SessionGetOutputName;
  if (auto err = take_status(rt, counter(session, &count))) return fail(*err);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto err = take_status(rt, namer(session, i, rt.allocator, &name))) return fail(*err);
    names.emplace_back(name != nullptr ? name : "");
    if (name != nullptr) take_status(rt, api.AllocatorFree(rt.allocator, name));
  }
  return names;
}

// Session options released on every path.
struct OptionsHolder {
  const Runtime* rt;
  ort::OrtSessionOptions* options = nullptr;
  ~OptionsHolder() {
    if (options != nullptr) rt->api.ReleaseSessionOptions(options);
  }
};
}  // namespace

Result<Session> Session::open(const std::filesystem::path& model_path, const SessionOptions& extra) {
  if (auto ready = require_local_ai_engine(); !ready) return fail(ready.error());
  const Runtime* rt = engine_runtime();
  const ort::Api& api = rt->api;
  OptionsHolder holder{rt};
  if (auto err = take_status(*rt, api.CreateSessionOptions(&holder.options))) return fail(*err);
  if (auto err = take_status(*rt, api.SetIntraOpNumThreads(holder.options, extra.intra_op_threads.value_or(2)))) return fail(*err);
  if (auto err = take_status(*rt, api.SetInterOpNumThreads(holder.options, extra.inter_op_threads.value_or(1)))) return fail(*err);
  if (auto err = take_status(*rt, api.AddSessionConfigEntry(holder.options, "session.intra_op.allow_spinning", "0"))) {
    return fail(*err);
  }
  if (auto err = take_status(*rt, api.AddSessionConfigEntry(holder.options, "session.inter_op.allow_spinning", "0"))) {
    return fail(*err);
  }
  if (extra.graph_optimization) {
    if (auto err = take_status(*rt, api.SetSessionGraphOptimizationLevel(holder.options, *extra.graph_optimization))) {
      return fail(*err);
    }
  }
  if (extra.optimized_model_path) {
    if (auto err = take_status(*rt, api.SetOptimizedModelFilePath(holder.options, extra.optimized_model_path->c_str()))) {
      return fail(*err);
    }
  }
  for (const auto& [key, value] : extra.config_entries) {
    if (auto err = take_status(*rt, api.AddSessionConfigEntry(holder.options, key.c_str(), value.c_str()))) {
      return fail(*err);
    }
  }
  ort::OrtSession* raw = nullptr;
  if (auto err = take_status(*rt, api.CreateSession(rt->env, model_path.c_str(), holder.options, &raw))) {
    return fail(*err);
  }
  Session session(rt, raw);
  auto inputs = session_names(*rt, raw, true);
  if (!inputs) return fail(inputs.error());
  auto outputs = session_names(*rt, raw, false);
  if (!outputs) return fail(outputs.error());
  session.inputs_ = std::move(*inputs);
  session.outputs_ = std::move(*outputs);
  return session;
}

Session::Session(Session&& other) noexcept
    : runtime_(other.runtime_),
      session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) runtime_->api.ReleaseSession(session_);
    runtime_ = other.runtime_;
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (session_ != nullptr) runtime_->api.ReleaseSession(session_);
}

bool Session::has_output(std::string_view name) const {
  return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
}

Result<std::vector<Tensor>> Session::run(std::span<const Input> inputs, std::span<const char* const> output_names) {
  std::vector<const char*> names;
  std::vector<const ort::OrtValue*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  for (const Input& in : inputs) {
    if (in.tensor == nullptr || in.tensor->value() == nullptr) return fail("empty input tensor");
    names.push_back(in.name);
    values.push_back(in.tensor->value());
  }
  std::vector<ort::OrtValue*> raw(output_names.size(), nullptr);
  if (auto err = take_status(*runtime_, runtime_->api.Run(session_, nullptr, names.data(), values.data(), names.size(),
                                                          output_names.data(), output_names.size(), raw.data()))) {
    for (ort::OrtValue* v : raw) {
      if (v != nullptr) runtime_->api.ReleaseValue(v);
    }
    return fail(*err);
  }
  std::vector<Tensor> out;
  out.reserve(raw.size());
  for (ort::OrtValue* v : raw) out.push_back(Tensor(runtime_, v));
  return out;
}

}  // namespace bv::inference
