#include "retrieval/local_ai_engine.hpp"

#include <system_error>

#include "base/thread.hpp"

namespace bv::retrieval {

bool start_local_ai_engine(const std::shared_ptr<const inference::LocalAiEngine>& engine) {
  // No download here: a stalled link must not keep the window away.
  if (inference::load_onnxruntime(engine->resource_library, engine->cache_dir, inference::LibraryDownload{}))
    return true;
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
