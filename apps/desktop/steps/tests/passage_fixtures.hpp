/*
 * Builds passages whose source id, path, text and header derive from one id, so that a test can
 * predict them, and reduces a list of items to chunk ids for comparing selection and order.
 */
#pragma once
// Passage builders shared by the step tests.
#include <optional>
#include <string>
#include <vector>

#include "records/results.hpp"

namespace bv::steps::testing {

inline records::PassageHit passage(std::string id, std::string origin, std::optional<std::string> grant = std::nullopt) {
  records::PassageHit p;
  p.source_id = "src-" + id;
  p.relative_path = "notes/" + id + ".md";
  p.text = "text of " + id;
  p.context_header = "Header " + id;
  // The id is moved only here because the lines above still read it.
  p.chunk_id = std::move(id);
  p.origin = std::move(origin);
  p.cloud_read_grant_id = std::move(grant);
  return p;
}

template <typename T>
std::vector<std::string> chunk_ids_of(const std::vector<T>& items) {
  std::vector<std::string> ids;
  for (const T& item : items) ids.push_back(item.chunk_id);
  return ids;
}

}  // namespace bv::steps::testing
