# The transcript-repair verdict is written as JSON for the command layer.
find_package(nlohmann_json REQUIRED)
list(APPEND BV_CORE_ALGO_DEPS nlohmann_json::nlohmann_json)
