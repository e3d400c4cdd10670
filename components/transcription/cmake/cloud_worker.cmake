# The shared cloud worker session and its tiers (areas cloud_worker, deepgram,
# elevenlabs): the services' messages are read with nlohmann-json, whose
# event parser lets the strict reader see keys given twice.
find_package(nlohmann_json REQUIRED)
list(APPEND BV_TRANSCRIPTION_DEPS nlohmann_json::nlohmann_json)
