// Double Metaphone as published by Lawrence Philips: a primary and an
// alternate code built in one left-to-right pass with look-around on the
// upper-cased word.
#include <initializer_list>
#include <string>

#include "core-algo/repair/phonetic.hpp"

namespace bv::core_algo {

namespace {

class Encoder {
 public:
  Encoder(std::string_view word, std::size_t max_length) : max_(max_length) {
    for (char c : word) w_.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    length_ = static_cast<long>(w_.size());
    last_ = length_ - 1;
    // Trailing spaces let the rules look past the end as the published
    // algorithm does.
    w_ += "     ";
    slavo_germanic_ = w_.find('W') != std::string::npos || w_.find('K') != std::string::npos ||
                      w_.find("CZ") != std::string::npos || w_.find("WITZ") != std::string::npos;
  }

  DoubleMetaphone run() {
    long cur = 0;
    if (at(0, 2, {"GN", "KN", "PN", "WR", "PS"})) cur = 1;
    if (ch(0) == 'X') {
      add("S");
      cur = 1;
    }
    while ((primary_.size() < max_ || alternate_.size() < max_) && cur < length_) cur = step(cur);
    if (primary_.size() > max_) primary_.resize(max_);
    if (alternate_.size() > max_) alternate_.resize(max_);
    return {primary_, alternate_};
  }

 private:
  char ch(long i) const { return (i < 0 || i >= static_cast<long>(w_.size())) ? '\0' : w_[static_cast<std::size_t>(i)]; }
  bool at(long start, long len, std::initializer_list<std::string_view> options) const {
    if (start < 0 || start >= static_cast<long>(w_.size())) return false;
    std::string_view piece = std::string_view(w_).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
    for (std::string_view o : options) {
      if (piece == o) return true;
    }
    return false;
  }
  bool vowel(long i) const {
    char c = ch(i);
    return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y';
  }
  void add(std::string_view both) { add(both, both); }
  void add(std::string_view main, std::string_view alt) {
    primary_ += main;
    alternate_ += alt;
  }
  bool germanic_start() const { return at(0, 4, {"VAN ", "VON "}) || at(0, 3, {"SCH"}); }

  long step(long cur) {
    switch (ch(cur)) {
      case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y':
        if (cur == 0) add("A");
        return cur + 1;
      case 'B':
        add("P");
        return ch(cur + 1) == 'B' ? cur + 2 : cur + 1;
      case 'C': return step_c(cur);
      case 'D':
        if (at(cur, 2, {"DG"})) {
          if (at(cur + 2, 1, {"I", "E", "Y"})) {
            add("J");
            return cur + 3;
          }
          add("TK");
          return cur + 2;
        }
        add("T");
        return at(cur, 2, {"DT", "DD"}) ? cur + 2 : cur + 1;
      case 'F':
        add("F");
        return ch(cur + 1) == 'F' ? cur + 2 : cur + 1;
      case 'G': return step_g(cur);
      case 'H':
        if ((cur == 0 || vowel(cur - 1)) && vowel(cur + 1)) {
          add("H");
          return cur + 2;
        }
        return cur + 1;
      case 'J': return step_j(cur);
      case 'K':
        add("K");
        return ch(cur + 1) == 'K' ? cur + 2 : cur + 1;
      case 'L':
        if (ch(cur + 1) == 'L') {
          if ((cur == length_ - 3 && at(cur - 1, 4, {"ILLO", "ILLA", "ALLE"})) ||
              ((at(last_ - 1, 2, {"AS", "OS"}) || at(last_, 1, {"A", "O"})) && at(cur - 1, 4, {"ALLE"}))) {
            add("L", "");
            return cur + 2;
          }
          add("L");
          return cur + 2;
        }
        add("L");
        return cur + 1;
      case 'M':
        add("M");
        if ((at(cur - 1, 3, {"UMB"}) && (cur + 1 == last_ || at(cur + 2, 2, {"ER"}))) || ch(cur + 1) == 'M')
          return cur + 2;
        return cur + 1;
      case 'N':
        add("N");
        return ch(cur + 1) == 'N' ? cur + 2 : cur + 1;
      case 'P':
        if (ch(cur + 1) == 'H') {
          add("F");
          return cur + 2;
        }
        add("P");
        return at(cur + 1, 1, {"P", "B"}) ? cur + 2 : cur + 1;
      case 'Q':
        add("K");
        return ch(cur + 1) == 'Q' ? cur + 2 : cur + 1;
      case 'R':
        if (cur == last_ && !slavo_germanic_ && at(cur - 2, 2, {"IE"}) && !at(cur - 4, 2, {"ME", "MA"})) {
          add("", "R");
        } else {
          add("R");
        }
        return ch(cur + 1) == 'R' ? cur + 2 : cur + 1;
      case 'S': return step_s(cur);
      case 'T': return step_t(cur);
      case 'V':
        add("F");
        return ch(cur + 1) == 'V' ? cur + 2 : cur + 1;
      case 'W': return step_w(cur);
      case 'X':
        if (!(cur == last_ && (at(cur - 3, 3, {"IAU", "EAU"}) || at(cur - 2, 2, {"AU", "OU"})))) add("KS");
        return at(cur + 1, 1, {"C", "X"}) ? cur + 2 : cur + 1;
      case 'Z':
        if (ch(cur + 1) == 'H') {
          add("J");
          return cur + 2;
        }
        if (at(cur + 1, 2, {"ZO", "ZI", "ZA"}) || (slavo_germanic_ && cur > 0 && ch(cur - 1) != 'T')) {
          add("S", "TS");
        } else {
          add("S");
        }
        return ch(cur + 1) == 'Z' ? cur + 2 : cur + 1;
      default: return cur + 1;
    }
  }

  long step_c(long cur) {
    // Germanic "ach" as in "bacher", but not "macher".
    if (cur > 1 && !vowel(cur - 2) && at(cur - 1, 3, {"ACH"}) && ch(cur + 2) != 'I' &&
        (ch(cur + 2) != 'E' || at(cur - 2, 6, {"BACHER", "MACHER"}))) {
      add("K");
      return cur + 2;
    }
    if (cur == 0 && at(cur, 6, {"CAESAR"})) {
      add("S");
      return cur + 2;
    }
    if (at(cur, 4, {"CHIA"})) {
      add("K");
      return cur + 2;
    }
    if (at(cur, 2, {"CH"})) {
      if (cur > 0 && at(cur, 4, {"CHAE"})) {
        add("K", "X");
        return cur + 2;
      }
      // Greek roots: "chemistry", "chorus".
      if (cur == 0 && (at(cur + 1, 5, {"HARAC", "HARIS"}) || at(cur + 1, 3, {"HOR", "HYM", "HIA", "HEM"})) &&
          !at(0, 5, {"CHORE"})) {
        add("K");
        return cur + 2;
      }
      if (germanic_start() || at(cur - 2, 6, {"ORCHES", "ARCHIT", "ORCHID"}) || at(cur + 2, 1, {"T", "S"}) ||
          ((at(cur - 1, 1, {"A", "O", "U", "E"}) || cur == 0) &&
           at(cur + 2, 1, {"L", "R", "N", "M", "B", "H", "F", "V", "W", " "}))) {
        add("K");
      } else if (cur > 0) {
        if (at(0, 2, {"MC"})) {
          add("K");
        } else {
          add("X", "K");
        }
      } else {
        add("X");
      }
      return cur + 2;
    }
    if (at(cur, 2, {"CZ"}) && !at(cur - 2, 4, {"WICZ"})) {
      add("S", "X");
      return cur + 2;
    }
    if (at(cur + 1, 3, {"CIA"})) {
      add("X");
      return cur + 3;
    }
    if (at(cur, 2, {"CC"}) && !(cur == 1 && ch(0) == 'M')) {
      if (at(cur + 2, 1, {"I", "E", "H"}) && !at(cur + 2, 2, {"HU"})) {
        if ((cur == 1 && ch(cur - 1) == 'A') || at(cur - 1, 5, {"UCCEE", "UCCES"})) {
          add("KS");
        } else {
          add("X");
        }
        return cur + 3;
      }
      add("K");
      return cur + 2;
    }
    if (at(cur, 2, {"CK", "CG", "CQ"})) {
      add("K");
      return cur + 2;
    }
    if (at(cur, 2, {"CI", "CE", "CY"})) {
      if (at(cur, 3, {"CIO", "CIE", "CIA"})) {
        add("S", "X");
      } else {
        add("S");
      }
      return cur + 2;
    }
    add("K");
    if (at(cur + 1, 2, {" C", " Q", " G"})) return cur + 3;
    if (at(cur + 1, 1, {"C", "K", "Q"}) && !at(cur + 1, 2, {"CE", "CI"})) return cur + 2;
    return cur + 1;
  }

  long step_g(long cur) {
    if (ch(cur + 1) == 'H') {
      if (cur > 0 && !vowel(cur - 1)) {
        add("K");
        return cur + 2;
      }
      if (cur == 0) {
        add(ch(cur + 2) == 'I' ? "J" : "K");
        return cur + 2;
      }
      // "hugh", "bough", "broughton" are silent.
      if ((cur > 1 && at(cur - 2, 1, {"B", "H", "D"})) || (cur > 2 && at(cur - 3, 1, {"B", "H", "D"})) ||
          (cur > 3 && at(cur - 4, 1, {"B", "H"}))) {
        return cur + 2;
      }
      if (cur > 2 && ch(cur - 1) == 'U' && at(cur - 3, 1, {"C", "G", "L", "R", "T"})) {
        add("F");
      } else if (cur > 0 && ch(cur - 1) != 'I') {
        add("K");
      }
      return cur + 2;
    }
    if (ch(cur + 1) == 'N') {
      if (cur == 1 && vowel(0) && !slavo_germanic_) {
        add("KN", "N");
      } else if (!at(cur + 2, 2, {"EY"}) && ch(cur + 1) != 'Y' && !slavo_germanic_) {
        add("N", "KN");
      } else {
        add("KN");
      }
      return cur + 2;
    }
    if (at(cur + 1, 2, {"LI"}) && !slavo_germanic_) {
      add("KL", "L");
      return cur + 2;
    }
    if (cur == 0 &&
        (ch(cur + 1) == 'Y' || at(cur + 1, 2, {"ES", "EP", "EB", "EL", "EY", "IB", "IL", "IN", "IE", "EI", "ER"}))) {
      add("K", "J");
      return cur + 2;
    }
    if ((at(cur + 1, 2, {"ER"}) || ch(cur + 1) == 'Y') && !at(0, 6, {"DANGER", "RANGER", "MANGER"}) &&
        !at(cur - 1, 1, {"E", "I"}) && !at(cur - 1, 3, {"RGY", "OGY"})) {
      add("K", "J");
      return cur + 2;
    }
    if (at(cur + 1, 1, {"E", "I", "Y"}) || at(cur - 1, 4, {"AGGI", "OGGI"})) {
      if (germanic_start() || at(cur + 1, 2, {"ET"})) {
        add("K");
      } else if (at(cur + 1, 4, {"IER "})) {
        add("J");
      } else {
        add("J", "K");
      }
      return cur + 2;
    }
    add("K");
    return ch(cur + 1) == 'G' ? cur + 2 : cur + 1;
  }

  long step_j(long cur) {
    if (at(cur, 4, {"JOSE"}) || at(0, 4, {"SAN "})) {
      if ((cur == 0 && ch(cur + 4) == ' ') || at(0, 4, {"SAN "})) {
        add("H");
      } else {
        add("J", "H");
      }
      return cur + 1;
    }
    if (cur == 0 && !at(cur, 4, {"JOSE"})) {
      add("J", "A");
    } else if (vowel(cur - 1) && !slavo_germanic_ && (ch(cur + 1) == 'A' || ch(cur + 1) == 'O')) {
      add("J", "H");
    } else if (cur == last_) {
      add("J", "");
    } else if (!at(cur + 1, 1, {"L", "T", "K", "S", "N", "M", "B", "Z"}) && !at(cur - 1, 1, {"S", "K", "L"})) {
      add("J");
    }
    return ch(cur + 1) == 'J' ? cur + 2 : cur + 1;
  }

  long step_s(long cur) {
    if (at(cur - 1, 3, {"ISL", "YSL"})) return cur + 1;
    if (cur == 0 && at(cur, 5, {"SUGAR"})) {
      add("X", "S");
      return cur + 1;
    }
    if (at(cur, 2, {"SH"})) {
      add(at(cur + 1, 4, {"HEIM", "HOEK", "HOLM", "HOLZ"}) ? "S" : "X");
      return cur + 2;
    }
    if (at(cur, 3, {"SIO", "SIA"}) || at(cur, 4, {"SIAN"})) {
      if (slavo_germanic_) {
        add("S");
      } else {
        add("S", "X");
      }
      return cur + 3;
    }
    if ((cur == 0 && at(cur + 1, 1, {"M", "N", "L", "W"})) || at(cur + 1, 1, {"Z"})) {
      add("S", "X");
      return at(cur + 1, 1, {"Z"}) ? cur + 2 : cur + 1;
    }
    if (at(cur, 2, {"SC"})) {
      if (ch(cur + 2) == 'H') {
        if (at(cur + 3, 2, {"OO", "ER", "EN", "UY", "ED", "EM"})) {
          if (at(cur + 3, 2, {"ER", "EN"})) {
            add("X", "SK");
          } else {
            add("SK");
          }
        } else if (cur == 0 && !vowel(3) && ch(3) != 'W') {
          add("X", "S");
        } else {
          add("X");
        }
        return cur + 3;
      }
      add(at(cur + 2, 1, {"I", "E", "Y"}) ? "S" : "SK");
      return cur + 3;
    }
    if (cur == last_ && at(cur - 2, 2, {"AI", "OI"})) {
      add("", "S");
    } else {
      add("S");
    }
    return at(cur + 1, 1, {"S", "Z"}) ? cur + 2 : cur + 1;
  }

  long step_t(long cur) {
    if (at(cur, 4, {"TION"})) {
      add("X");
      return cur + 3;
    }
    if (at(cur, 3, {"TIA", "TCH"})) {
      add("X");
      return cur + 3;
    }
    if (at(cur, 2, {"TH"}) || at(cur, 3, {"TTH"})) {
      if (at(cur + 2, 2, {"OM", "AM"}) || germanic_start()) {
        add("T");
      } else {
        add("0", "T");
      }
      return cur + 2;
    }
    add("T");
    return at(cur + 1, 1, {"T", "D"}) ? cur + 2 : cur + 1;
  }

  long step_w(long cur) {
    if (at(cur, 2, {"WR"})) {
      add("R");
      return cur + 2;
    }
    if (cur == 0 && (vowel(cur + 1) || at(cur, 2, {"WH"}))) {
      if (vowel(cur + 1)) {
        add("A", "F");
      } else {
        add("A");
      }
    }
    if ((cur == last_ && vowel(cur - 1)) || at(cur - 1, 5, {"EWSKI", "EWSKY", "OWSKI", "OWSKY"}) || at(0, 3, {"SCH"})) {
      add("", "F");
      return cur + 1;
    }
    if (at(cur, 4, {"WICZ", "WITZ"})) {
      add("TS", "FX");
      return cur + 4;
    }
    return cur + 1;
  }

  std::string w_;
  long length_ = 0;
  long last_ = 0;
  bool slavo_germanic_ = false;
  std::size_t max_;
  std::string primary_;
  std::string alternate_;
};

}  // namespace

DoubleMetaphone double_metaphone(std::string_view word, std::size_t max_length) {
  return Encoder(word, max_length).run();
}

}  // namespace bv::core_algo
