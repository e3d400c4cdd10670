#pragma once
// Synced knowledge bases on the application's side: the id check, the choice
// of the verification key, the three steps of a sync (begin with the signed
// manifest, one call per part, finish), forgetting a base and listing its
// files. The verification, staging and swap are the local index store's;
// each step holds the "local index lock" only around its own store calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/results.hpp"
#include "retrieval/app_environment.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

inline constexpr std::string_view kNotAKnowledgeBaseIdText = "not a knowledge base id";
inline constexpr std::string_view kSourceRowVanishedText = "source row vanished immediately after being applied";
// Followed by the system's text.
inline constexpr std::string_view kCachedBundleRemoveFailure = "could not remove the cached bundle: ";
// Replaces the built-in verification key, unaltered, when set to valid UTF-8.
inline constexpr const char* kBundleKeyVariable = "BRISVANDER_INDEX_BUNDLE_PUBLIC_KEY_HEX";
// The folder of the data folder that holds each base's cached copy "<id>.json".
inline constexpr std::string_view kCachedBundlesFolder = "index-bundles";

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_": the form of
// knowledge-base, user and consent ids, which are stored and compared as given.
bool is_plain_id(std::string_view id);

// The verification key the program was built with (64 hex characters).
std::string_view built_in_bundle_key_hex();
// The environment's key when set and valid UTF-8, else the built-in one;
// read at every call and passed on unchecked (the store decodes it).
std::string bundle_verification_key_hex();

// Verifies the manifest and starts the base's staging over; the number of
// parts it lists.
Result<std::uint32_t> begin_bundle_sync(RetrievalState& state, std::string_view knowledge_base_id,
                                        std::string_view manifest_json);
// Stages the part the staging expects next; the number of its chunks.
Result<std::uint32_t> stage_bundle_part(RetrievalState& state, std::string_view knowledge_base_id,
                                        std::uint32_t ordinal, std::string_view part_json);
// Swaps the fully staged base in (a running conversation keeps the version
// it pinned) and answers its row as a folder status under the display path.
Result<records::FolderGrantStatus> finish_bundle_sync(RetrievalState& state, std::string_view knowledge_base_id,
                                                      std::string_view display_path);
// Removes the base and its staging from the index, then (only when a synced
// base was removed) its practice attempts, then its cached copy; true when a
// synced base was removed. A step that fails leaves the earlier ones done,
// so a second call completes the rest. No remover: no private sessions.
Result<bool> forget_bundle(const AppHandle& app, RetrievalState& state, const PracticeAttemptsRemover& remove_practice,
                           std::string_view knowledge_base_id);
// The distinct relative paths of the base's live chunks, sorted.
Result<std::vector<std::string>> list_synced_bundle_files(RetrievalState& state, std::string_view knowledge_base_id);

}  // namespace bv::retrieval
