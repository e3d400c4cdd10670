// Linked only into test programs: BV_TEST_MODEL_CATALOGUE may name a JSON
// file of pins for the five on-device models, so a test can run the program
// over small models it generated. The file is an array of five entries, in
// catalogue order, each {"files": [{"sha256": "...", "size": N}, {...}]} for
// the network and its vocabulary or tokenizer. The models keep their names
// and folders; their origins are cleared, so nothing reaches the model host,
// and the maker's mirrors are asked for a file by the last part of its
// remote name (a mirror serves plain names only).
// A file that does not read as that leaves the built-in catalogue in place.
// BV_TEST_MODEL_ROOTS may name a PEM file of the authorities the model
// downloads trust in place of the built-in ones, so a test's local mirror
// can serve them.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "records/json.hpp"
#include "retrieval/models.hpp"

namespace {

bool use_test_catalogue() {
  const char* path = std::getenv("BV_TEST_MODEL_CATALOGUE");
  if (!path || !*path) return false;
  std::ifstream in(path);
  const auto pins = bv::records::Json::parse(in, nullptr, false);
  if (!pins.is_array() || pins.size() != bv::retrieval::kModelCount) return false;
  auto catalogue = bv::retrieval::default_model_catalogue(bv::egress::EgressHosts{});
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& files = pins[i].is_object() ? pins[i].value("files", bv::records::Json()) : bv::records::Json();
    if (!files.is_array() || files.size() != 2) return false;
    for (std::size_t f = 0; f < 2; ++f) {
      if (!files[f].is_object() || !files[f].value("sha256", bv::records::Json()).is_string() ||
          !files[f].value("size", bv::records::Json()).is_number_unsigned())
        return false;
      catalogue[i].files[f].sha256 = files[f]["sha256"].get<std::string>();
      catalogue[i].files[f].size = files[f]["size"].get<std::uint64_t>();
      std::string& remote = catalogue[i].files[f].remote_name;
      remote = remote.substr(remote.rfind('/') + 1);
    }
    catalogue[i].origin.clear();
  }
  bv::retrieval::set_model_catalogue(catalogue);
  return true;
}

[[maybe_unused]] const bool kTestCatalogue = use_test_catalogue();

bool use_test_roots() {
  const char* path = std::getenv("BV_TEST_MODEL_ROOTS");
  if (!path || !*path) return false;
  std::ifstream in(path);
  std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return false;
  bv::egress::GateOptions options;
  options.builtin_roots_pem = std::move(pem);
  bv::retrieval::set_model_gate_options(std::move(options));
  return true;
}

[[maybe_unused]] const bool kTestRoots = use_test_roots();

}  // namespace
