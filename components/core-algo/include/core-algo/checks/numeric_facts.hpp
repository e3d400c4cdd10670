#pragma once
// Numeric facts of passages (a number with the nearest preceding word that
// labels it: "price 40", "timeout = 30") and the two value-conflict tests
// the instant answers run over the passages they used. Pure functions.
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace bv::core_algo {

// A borrowed passage: `key` names the document it comes from (passages of
// one document share it), `text` is the passage text.
struct KeyedPassage {
  std::string_view key;
  std::string_view text;
};

struct NumericFact {
  std::string label;    // lower case
  std::string_view key; // the passage's key
  double value = 0.0;

  bool operator==(const NumericFact&) const = default;
};

// One fact per labelled number, in text order. A number is read from its
// digits and at most one '.', digit-group commas included ("1,200" is 1200);
// its label is the first of the three tokens before it that keeps at least
// three letters, digits or '_' and is no filler word ("was", "the", ...).
std::vector<NumericFact> extract_numeric_facts(KeyedPassage passage);

// A passage of another document states a different value for a label the
// answer's passage states. Passages that say they have been replaced are
// passed over when the answer's document says it replaces something.
bool answer_value_conflicts(KeyedPassage answer, std::span<const KeyedPassage> passages);

// Two passages of different documents state different values for one label.
bool passages_disagree_on_values(std::span<const KeyedPassage> passages);

}  // namespace bv::core_algo
