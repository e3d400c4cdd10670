#pragma once
// The application's side of the inference library: the start-up load that
// never holds the window back, and the bodies of the retry and status commands.
#include <memory>

#include "inference/engine.hpp"
#include "records/results.hpp"

namespace bv::retrieval {

// Finds a good resource or cached copy, which the first model's use then
// loads; when neither is good, the download and load run on the thread
// "ai-engine-load" and this returns false straight away. True when the
// engine answers ready on return.
bool start_local_ai_engine(const std::shared_ptr<const inference::LocalAiEngine>& engine);

// local_ai_engine_retry: the whole load, download included, on this thread.
records::EngineReady local_ai_engine_retry(const inference::LocalAiEngine& engine);
// local_ai_engine_status: the ready flag.
records::EngineReady local_ai_engine_status();

}  // namespace bv::retrieval
