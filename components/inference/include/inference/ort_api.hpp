#pragma once
// The part of the ONNX Runtime C interface that this program calls, declared
// here because the shipped library comes without a header.
//
// The runtime hands out one table of function pointers through
// OrtGetApiBase()->GetApi(version). The table only ever grows at its end, so
// a function keeps its slot number in every later release; we name the slots
// we call and read nothing else from the table.
#include <cstddef>
#include <cstdint>

namespace bv::inference::ort {

// The table version of the 1.22 release (one version per minor release).
inline constexpr std::uint32_t kApiVersion = 22;

// Opaque handles owned by the runtime.
struct OrtApi;
struct OrtEnv;
struct OrtStatus;  // null means success
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

enum OrtErrorCode : int {
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11,
};

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
};

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_ALL = 99,
};

enum OrtAllocatorType : int {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
};

enum OrtMemType : int {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeDefault = 0,
};

extern "C" {

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);  // null when the version is newer than the library
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// Signatures of the table entries we call.
using CreateStatusFn = OrtStatus* (*)(OrtErrorCode code, const char* message);
using GetErrorCodeFn = OrtErrorCode (*)(const OrtStatus* status);
using GetErrorMessageFn = const char* (*)(const OrtStatus* status);
using CreateEnvFn = OrtStatus* (*)(OrtLoggingLevel level, const char* log_id, OrtEnv** out);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                       OrtSession** out);
using RunFn = OrtStatus* (*)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                             const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                             std::size_t output_count, OrtValue** outputs);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using SetOptimizedModelFilePathFn = OrtStatus* (*)(OrtSessionOptions* options, const char* path);
using SetSessionGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions* options, GraphOptimizationLevel level);
using SetThreadCountFn = OrtStatus* (*)(OrtSessionOptions* options, int threads);
using SessionGetCountFn = OrtStatus* (*)(const OrtSession* session, std::size_t* out);
using SessionGetNameFn = OrtStatus* (*)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                        char** out);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                              const std::int64_t* shape, std::size_t shape_len,
                                              ONNXTensorElementDataType type, OrtValue** out);
using IsTensorFn = OrtStatus* (*)(const OrtValue* value, int* out);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue* value, void** out);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims, std::size_t count);
using GetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator* allocator, void* p);
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions* options, const char* key, const char* value);

}  // extern "C"

// Slot numbers of those entries in the table.
namespace slot {
inline constexpr std::size_t CreateStatus = 0;
inline constexpr std::size_t GetErrorCode = 1;
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnv = 3;
inline constexpr std::size_t CreateSession = 7;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
inline constexpr std::size_t SetOptimizedModelFilePath = 11;
inline constexpr std::size_t SetSessionGraphOptimizationLevel = 23;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SetInterOpNumThreads = 25;
inline constexpr std::size_t SessionGetInputCount = 30;
inline constexpr std::size_t SessionGetOutputCount = 31;
inline constexpr std::size_t SessionGetInputName = 36;
inline constexpr std::size_t SessionGetOutputName = 37;
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t IsTensor = 50;
inline constexpr std::size_t GetTensorMutableData = 51;
inline constexpr std::size_t GetTensorElementType = 60;
inline constexpr std::size_t GetDimensionsCount = 61;
inline constexpr std::size_t GetDimensions = 62;
inline constexpr std::size_t GetTensorShapeElementCount = 64;
inline constexpr std::size_t GetTensorTypeAndShape = 65;
inline constexpr std::size_t CreateCpuMemoryInfo = 69;
inline constexpr std::size_t AllocatorFree = 76;
inline constexpr std::size_t GetAllocatorWithDefaultOptions = 78;
inline constexpr std::size_t ReleaseEnv = 92;
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseTensorTypeAndShapeInfo = 99;
inline constexpr std::size_t ReleaseSessionOptions = 100;
inline constexpr std::size_t AddSessionConfigEntry = 130;
// Every slot above lies below this many entries.
inline constexpr std::size_t kUsedSlots = 131;
}  // namespace slot

// The entries we call, read out of the runtime's table.
struct Api {
  CreateStatusFn CreateStatus;
  GetErrorCodeFn GetErrorCode;
  GetErrorMessageFn GetErrorMessage;
  CreateEnvFn CreateEnv;
  CreateSessionFn CreateSession;
  RunFn Run;
  CreateSessionOptionsFn CreateSessionOptions;
  SetOptimizedModelFilePathFn SetOptimizedModelFilePath;
  SetSessionGraphOptimizationLevelFn SetSessionGraphOptimizationLevel;
  SetThreadCountFn SetIntraOpNumThreads;
  SetThreadCountFn SetInterOpNumThreads;
  SessionGetCountFn SessionGetInputCount;
  SessionGetCountFn SessionGetOutputCount;
  SessionGetNameFn SessionGetInputName;
  SessionGetNameFn SessionGetOutputName;
  CreateTensorWithDataFn CreateTensorWithDataAsOrtValue;
  IsTensorFn IsTensor;
  GetTensorMutableDataFn GetTensorMutableData;
  GetTensorElementTypeFn GetTensorElementType;
  GetDimensionsCountFn GetDimensionsCount;
  GetDimensionsFn GetDimensions;
  GetTensorShapeElementCountFn GetTensorShapeElementCount;
  GetTensorTypeAndShapeFn GetTensorTypeAndShape;
  CreateCpuMemoryInfoFn CreateCpuMemoryInfo;
  AllocatorFreeFn AllocatorFree;
  GetAllocatorWithDefaultOptionsFn GetAllocatorWithDefaultOptions;
  ReleaseEnvFn ReleaseEnv;
  ReleaseStatusFn ReleaseStatus;
  ReleaseMemoryInfoFn ReleaseMemoryInfo;
  ReleaseSessionFn ReleaseSession;
  ReleaseValueFn ReleaseValue;
  ReleaseTensorTypeAndShapeInfoFn ReleaseTensorTypeAndShapeInfo;
  ReleaseSessionOptionsFn ReleaseSessionOptions;
  AddSessionConfigEntryFn AddSessionConfigEntry;
};

// Reads the entries out of a table returned by GetApi; false when an entry we
// need is empty.
bool bind_api(const OrtApi* table, Api& out);

}  // namespace bv::inference::ort
