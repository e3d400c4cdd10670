#pragma once
// A thin owner layer over the runtime's C interface: tensors, sessions and the
// process-wide runtime once the inference library is loaded. Every model of
// the program opens its session here, by one recipe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "inference/ort_api.hpp"

namespace bv::inference {

// The loaded inference library: its function table, its process-wide
// environment and the CPU memory description tensors are made with. Built once
// by the loader and never released.
struct Runtime {
  ort::Api api{};
  ort::OrtEnv* env = nullptr;
  ort::OrtMemoryInfo* cpu_memory = nullptr;
  ort::OrtAllocator* allocator = nullptr;
  std::string version;  // the library's own version text, e.g. "1.22.0"
};

// The process runtime once the engine is ready (a copy found at start is
// loaded at the first call); null before.
const Runtime* engine_runtime();

// Consumes a status: none for success, else the runtime's message.
std::optional<std::string> take_status(const Runtime& runtime, ort::OrtStatus* status);

// A tensor value. Inputs own their buffer (the runtime reads it in place);
// outputs are owned by the runtime and only read.
class Tensor {
 public:
  static Result<Tensor> int64(std::vector<std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<Tensor> float32(std::vector<float> data, std::vector<std::int64_t> shape);

  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  ort::OrtValue* value() const { return value_; }
  // The element type and the dimensions; fails for a value that is not a tensor.
  Result<ort::ONNXTensorElementDataType> element_type() const;
  Result<std::vector<std::int64_t>> shape() const;
  // The elements as 32-bit floats in row-major order; fails for other types.
  Result<std::span<const float>> floats() const;

 private:
  friend class Session;
  Tensor(const Runtime* runtime, ort::OrtValue* value) : runtime_(runtime), value_(value) {}
  struct Info;
  Result<Info> info() const;
  template <typename T>
  static Result<Tensor> make(std::vector<T> data, std::vector<std::int64_t> shape, std::vector<T> Tensor::*storage,
                             ort::ONNXTensorElementDataType type);

  const Runtime* runtime_ = nullptr;
  ort::OrtValue* value_ = nullptr;
  std::vector<std::int64_t> ints_;
  std::vector<float> floats_;
};

// What a model adds to the session recipe, applied after the spinning entries
// and before the session is created. Left empty, the engine's defaults hold.
struct SessionOptions {
  // Thread counts in place of the recipe's 2 intra-op and 1 inter-op threads.
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  std::optional<ort::GraphOptimizationLevel> graph_optimization;
  // The engine writes the optimised graph here while it creates the session.
  std::optional<std::filesystem::path> optimized_model_path;
  // Further configuration entries, in order.
  std::vector<std::pair<std::string, std::string>> config_entries;
};

// One model session. Opened by the session recipe: the engine gate first, then
// 2 intra-op threads, 1 inter-op thread and no spinning of idle threads.
class Session {
 public:
  static Result<Session> open(const std::filesystem::path& model_path, const SessionOptions& options = {});

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  bool has_output(std::string_view name) const;

  struct Input {
    const char* name;
    const Tensor* tensor;
  };
  // The runtime's own session, for a caller that keeps its input and output
  // values across runs; it lives as long as this object.
  ort::OrtSession* handle() const { return session_; }

  // One run; the outputs come back in the order asked for.
  Result<std::vector<Tensor>> run(std::span<const Input> inputs, std::span<const char* const> output_names);

 private:
  Session(const Runtime* runtime, ort::OrtSession* session) : runtime_(runtime), session_(session) {}
  const Runtime* runtime_ = nullptr;
  ort::OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace bv::inference
