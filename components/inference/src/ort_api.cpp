/*
 * Fills an Api of typed function pointers from the runtime's raw OrtApi table, which is read as a
 * flat array of entries. bind_api passes a slot number and a destination member to take, which
 * copies the entry and reports whether it was present. The results are gathered into one flag, so
 * a true return means that the entries copied here were all non-null.
 */
#include "inference/ort_api.hpp"

#include <cstring>

namespace bv::inference::ort {

namespace {
using AnyFn = void (*)();

// The table is an array of function pointers; an entry is copied out into
// the typed member rather than cast through the struct.
template <typename Fn>
bool take(const OrtApi* table, std::size_t slot, Fn& out) {
  // The copy below moves raw bytes between two function pointer types, so both must have the same
  // size; a member of another size stops the build here.
  static_assert(sizeof(Fn) == sizeof(AnyFn));
  const auto* entries = reinterpret_cast<const AnyFn*>(table);
  // The slot is used as a plain index with no bounds check, so the table must have at least slot +
  // 1 entries.
  AnyFn entry = entries[slot];
  std::memcpy(&out, &entry, sizeof out);
  // A null entry has already been copied by now, so a failed take leaves a null member behind.
  return entry != nullptr;
}
}  // namespace

// A null table returns before out is touched. After that, &= does not short-circuit as && would,
// so a missing entry does not stop the later ones from being copied. On false, out is therefore
// partly usable at best, and callers must check the result before calling through it.
bool bind_api(const OrtApi* table, Api& out) {
  if (table == nullptr) return false;
  bool ok = true;
  ok &= take(table, slot::CreateStatus, out.CreateStatus);
  ok &= take(table, slot::GetErrorCode, out.GetErrorCode);
  ok &= take(table, slot::GetErrorMessage, out.GetErrorMessage);
  ok &= take(table, slot::CreateEnv, out.CreateEnv);
  ok &= take(table, slot::CreateSession, out.CreateSession);
  ok &= take(table, slot::Run, out.Run);
  ok &= take(table, slot::CreateSessionOptions, out.CreateSessionOptions);
  ok &= take(table, slot::SetOptimizedModelFilePath, out.SetOptimizedModelFilePath);
  ok &= take(table, slot::SetSessionGraphOptimizationLevel, out.SetSessionGraphOptimizationLevel);
  ok &= take(table, slot::SetIntraOpNumThreads, out.SetIntraOpNumThreads);
  ok &= take(table, slot::SetInterOpNumThreads, out.SetInterOpNumThreads);
  ok &= take(table, slot::SessionGetInputCount, out.SessionGetInputCount);
  ok &= take(table, slot::SessionGetOutputCount, out.SessionGetOutputCount);
  ok &= take(table, slot::SessionGetInputName, out.SessionGetInputName);
  ok &= take(table, slot::SessionGetOutputName, out.SessionGetOutputName);
  ok &= take(table, slot::CreateTensorWithDataAsOrtValue, out.CreateTensorWithDataAsOrtValue);
  ok &= take(table, slot::IsTensor, out.IsTensor);
  ok &= take(table, slot::GetTensorMutableData, out.GetTensorMutableData);
  ok &= take(table, slot::GetTensorElementType, out.GetTensorElementType);
  ok &= take(table, slot::GetDimensionsCount, out.GetDimensionsCount);
  ok &= take(table, slot::GetDimensions, out.GetDimensions);
  ok &= take(table, slot::GetTensorShapeElementCount, out.GetTensorShapeElementCount);
  ok &= take(table, slot::GetTensorTypeAndShape, out.GetTensorTypeAndShape);
  ok &= take(table, slot::CreateCpuMemoryInfo, out.CreateCpuMemoryInfo);
  ok &= take(table, slot::AllocatorFree, out.AllocatorFree);
  ok &= take(table, slot::GetAllocatorWithDefaultOptions, out.GetAllocatorWithDefaultOptions);
  ok &= take(table, slot::ReleaseEnv, out.ReleaseEnv);
  ok &= take(table, slot::ReleaseStatus, out.ReleaseStatus);
  ok &= take(table, slot::ReleaseMemoryInfo, out.ReleaseMemoryInfo);
  ok &= take(table, slot::ReleaseSession, out.ReleaseSession);
  ok &= take(table, slot::ReleaseValue, out.ReleaseValue);
  ok &= take(table, slot::ReleaseTensorTypeAndShapeInfo, out.ReleaseTensorTypeAndShapeInfo);
  ok &= take(table, slot::ReleaseSessionOptions, out.ReleaseSessionOptions);
  ok &= take(table, slot::AddSessionConfigEntry, out.AddSessionConfigEntry);
  return ok;
}

}  // namespace bv::inference::ort
