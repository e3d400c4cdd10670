#include "retrieval/local_ai_engine.hpp"

#include <system_error>

#include "base/thread.hpp"

namespace bv::retrieval {

bool start_local_ai_engine(const std::shared_ptr<const inference::LocalAiEngine>& engine) {
  // A good copy on disk answers ready and is loaded when a model first runs:
  // the runtime is not mapped while the program rests. No download here: a
  // stalled link must not keep the window away.
  if (inference::find_onnxruntime(engine->resource_library, engine->cache_dir)) return true;
  try {
    spawn_named("ai-engine-load", [engine] { (void)engine->load(); }).detach();
  } catch (const std::system_error&) {
    // The retry command can still load it.
  }
  return false;
}

records::EngineReady local_ai_engine_retry(const inference::LocalAiEngine& engine) {
  return records::EngineReady{engine.load()};
}

records::EngineReady local_ai_engine_status() { return records::EngineReady{inference::local_ai_engine_ready()}; }

}  // namespace bv::retrieval
