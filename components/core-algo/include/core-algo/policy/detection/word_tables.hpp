#pragma once
// The constant word and phrase tables of question detection. Every entry is
// lowercase and every lookup is an exact byte comparison, so callers
// lowercase their words first. The size of each table is checked at compile
// time against its documented length.
#include <array>
#include <cstdint>
#include <string_view>

namespace bv::core_algo::detection {

// True when `word` is an entry of `table` (a linear scan, for tables passed
// as values).
template <std::size_t N>
constexpr bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  for (std::string_view entry : table)
    if (entry == word) return true;
  return false;
}

// A table's entries grouped by byte length, built at compile time: a lookup
// compares only the entries of the word's own length.
inline constexpr std::size_t kMaxEntryBytes = 64;
template <std::size_t N>
struct LengthIndex {
  std::array<std::string_view, N> entries{};
  std::array<std::uint16_t, kMaxEntryBytes + 2> start{};  // entries of length n: [start[n], start[n + 1])
};

template <std::size_t N>
constexpr LengthIndex<N> index_by_length(const std::array<std::string_view, N>& table) {
  LengthIndex<N> index;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kMaxEntryBytes; ++len) {
    index.start[len] = static_cast<std::uint16_t>(k);
    for (std::string_view entry : table)
      if (entry.size() == len) index.entries[k++] = entry;
  }
  index.start[kMaxEntryBytes + 1] = static_cast<std::uint16_t>(k);
  if (k != N) throw "table entry longer than kMaxEntryBytes";  // fails the constant evaluation
  return index;
}
template <const auto& Table>
inline constexpr auto kLengthIndex = index_by_length(Table);

// True when `word` is an entry of the named table. This runs for every word
// against several tables, so it looks only at entries of the same length.
template <const auto& Table>
bool in_table(std::string_view word) {
  if (word.size() > kMaxEntryBytes) return false;
  const auto& index = kLengthIndex<Table>;
  for (std::size_t i = index.start[word.size()]; i < index.start[word.size() + 1]; ++i) {
    const std::string_view entry = index.entries[i];
    std::size_t b = 0;
    while (b < word.size() && entry[b] == word[b]) ++b;
    if (b == word.size()) return true;
  }
  return false;
}

// --- The question verdict -------------------------------------------------

inline constexpr auto OPENING_FILLERS =
    std::to_array<std::string_view>({"hi", "ok", "so", "um", "uh", "oh", "hey", "and", "okay", "just", "hello", "sorry",
                                     "great", "quick", "first", "alright", "question"});
static_assert(OPENING_FILLERS.size() == 17);
inline constexpr auto QUESTION_AUXILIARIES =
    std::to_array<std::string_view>({"is", "do", "am", "are", "was", "did", "can", "has", "had", "may", "were", "does",
                                     "will", "have", "could", "would", "shall", "might", "should"});
static_assert(QUESTION_AUXILIARIES.size() == 19);
inline constexpr auto QUESTION_WORDS =
    std::to_array<std::string_view>({"who", "why", "how", "what", "when", "whom", "where", "which", "whose"});
static_assert(QUESTION_WORDS.size() == 9);
inline constexpr auto CHATTER_PHRASES =
    std::to_array<std::string_view>({"hear me", "hear us", "see me", "see us", "see my screen", "audible",
                                     "still there", "you there", "on mute", "muted", "breaking up", "cutting out"});
static_assert(CHATTER_PHRASES.size() == 12);
inline constexpr auto DEVICE_POSSESSIVES = std::to_array<std::string_view>({"my", "the", "our", "your"});
static_assert(DEVICE_POSSESSIVES.size() == 4);
inline constexpr auto DEVICE_NOUNS =
    std::to_array<std::string_view>({"mic", "echo", "wifi", "audio", "sound", "video", "screen", "camera", "volume",
                                     "internet", "microphone", "connection"});
static_assert(DEVICE_NOUNS.size() == 12);
inline constexpr auto DEVICE_STATES =
    std::to_array<std::string_view>({"ok", "on", "at", "now", "okay", "fine", "good", "from", "back", "clear", "still",
                                     "better", "coming", "alright", "working", "through"});
static_assert(DEVICE_STATES.size() == 16);
inline constexpr auto AUDIENCE_WORDS = std::to_array<std::string_view>({"everybody", "everyone", "my", "me", "us"});
static_assert(AUDIENCE_WORDS.size() == 5);
inline constexpr auto STALL_PHRASES = std::to_array<std::string_view>(
    {"give me a second", "give me a minute", "give me a moment", "give us a second", "give us a minute",
     "give us a moment", "share your screen", "show me your screen"});
static_assert(STALL_PHRASES.size() == 8);
inline constexpr auto STALL_SUFFIXES = std::to_array<std::string_view>({" now", " please", " now please"});
static_assert(STALL_SUFFIXES.size() == 3);
inline constexpr auto TRANSITION_FILLERS = std::to_array<std::string_view>(
    {"hi",   "ok",   "so",   "um",    "uh",    "oh",    "hey",   "and",   "you",    "all",     "okay",
     "cool", "well", "good", "hello", "sorry", "great", "right", "thank", "thanks", "alright", "perfect"});
static_assert(TRANSITION_FILLERS.size() == 22);
inline constexpr auto META_SUFFIXES = std::to_array<std::string_view>(
    {" now", " then", " here", " today", " please", " to talk", " to begin", " to start", " now then", " with the call",
     " to the next one", " with the interview", " to the next question"});
static_assert(META_SUFFIXES.size() == 13);
inline constexpr auto TAG_TAILS = std::to_array<std::string_view>({"why not", "you know"});
static_assert(TAG_TAILS.size() == 2);
inline constexpr auto ACKNOWLEDGEMENT_TAIL_WORDS =
    std::to_array<std::string_view>({"ok", "no", "so", "um", "uh", "mm", "yes", "hmm", "yep", "okay", "yeah", "sure",
                                     "then", "good", "right", "alright"});
static_assert(ACKNOWLEDGEMENT_TAIL_WORDS.size() == 16);
inline constexpr auto ANSWER_HEDGES =
    std::to_array<std::string_view>({"just", "well", "basically", "mostly", "partly", "simply"});
static_assert(ANSWER_HEDGES.size() == 6);
inline constexpr auto SHORT_ACKNOWLEDGEMENTS =
    std::to_array<std::string_view>({"ok", "no", "yep", "yes", "hmm", "yeah", "okay", "sure", "nope", "right", "i see",
                                     "mm-hmm", "uh-huh", "got it", "thanks", "thank you", "makes sense"});
static_assert(SHORT_ACKNOWLEDGEMENTS.size() == 17);
inline constexpr auto CONTRACTED_QUESTION_WORDS = std::to_array<std::string_view>({"whats", "hows", "whos", "wheres"});
static_assert(CONTRACTED_QUESTION_WORDS.size() == 4);
inline constexpr auto TASK_VERBS =
    std::to_array<std::string_view>({"find", "given", "merge", "return", "reverse", "fix", "remove", "rotate", "detect",
                                     "complete", "determine", "imagine", "suppose", "assume", "consider", "picture"});
static_assert(TASK_VERBS.size() == 16);
inline constexpr auto REQUEST_VERBS = std::to_array<std::string_view>(
    {"explain",   "describe",   "walk",        "tell",    "talk",      "compare", "contrast",      "define",
     "give",      "list",       "name",        "outline", "elaborate", "clarify", "summarize",     "summarise",
     "discuss",   "share",      "show",        "design",  "implement", "write",   "detail",        "break",
     "sketch",    "illustrate", "demonstrate", "justify", "evaluate",  "analyze", "analyse",       "estimate",
     "identify",  "propose",    "recommend",   "suggest", "review",    "debug",   "optimize",      "optimise",
     "calculate", "derive",     "prove",       "solve",   "code",      "draw",    "differentiate", "distinguish",
     "teach",     "help"});
static_assert(REQUEST_VERBS.size() == 50);
inline constexpr auto CONVERSATION_META_PHRASES = std::to_array<std::string_view>({"shall we start",
                                                                                   "should we start",
                                                                                   "can we start",
                                                                                   "shall we begin",
                                                                                   "should we begin",
                                                                                   "can we begin",
                                                                                   "shall we get started",
                                                                                   "should we get started",
                                                                                   "can we get started",
                                                                                   "shall we get going",
                                                                                   "can we get going",
                                                                                   "shall we kick off",
                                                                                   "shall we proceed",
                                                                                   "should we proceed",
                                                                                   "shall we continue",
                                                                                   "should we continue",
                                                                                   "shall we move on",
                                                                                   "should we move on",
                                                                                   "can we move on",
                                                                                   "shall we wrap up",
                                                                                   "should we wrap up",
                                                                                   "can we wrap up",
                                                                                   "shall we stop",
                                                                                   "should we stop",
                                                                                   "shall i start",
                                                                                   "should i start",
                                                                                   "can i start",
                                                                                   "shall i begin",
                                                                                   "should i begin",
                                                                                   "shall i go ahead",
                                                                                   "should i go ahead",
                                                                                   "can i go ahead",
                                                                                   "shall i share my screen",
                                                                                   "should i share my screen",
                                                                                   "can i share my screen",
                                                                                   "may i share my screen",
                                                                                   "should i stop sharing",
                                                                                   "can i stop sharing",
                                                                                   "do you want me to share my screen",
                                                                                   "do you want me to start",
                                                                                   "do you want me to go ahead",
                                                                                   "do you want me to stop sharing",
                                                                                   "are you ready",
                                                                                   "are we ready",
                                                                                   "is everyone ready",
                                                                                   "is this a good time",
                                                                                   "is now a good time",
                                                                                   "is it a good time",
                                                                                   "can you give me a minute",
                                                                                   "can you give me a moment",
                                                                                   "can you give me a second"});
static_assert(CONVERSATION_META_PHRASES.size() == 51);

// --- Leading fillers and statement frames ---------------------------------

inline constexpr auto FILLER_WORDS = std::to_array<std::string_view>(
    {"so",       "honestly", "yeah",  "well", "okay",     "ok",   "um",      "uh",   "basically",
     "right",    "then",     "first", "sure", "actually", "like", "alright", "next", "one",
     "question", "now",      "oh",    "mm",   "hmm",      "eh",   "sorry",   "yes",  "and"});
static_assert(FILLER_WORDS.size() == 27);
inline constexpr auto STATEMENT_FILLERS = std::to_array<std::string_view>(
    {"so",    "ok",    "um",      "uh",       "oh",       "mm",       "eh",       "or",   "ah",
     "no",    "yes",   "and",     "one",      "now",      "hmm",      "but",      "hey",  "yeah",
     "well",  "okay",  "then",    "sure",     "like",     "next",     "wait",     "just", "right",
     "first", "sorry", "alright", "honestly", "actually", "question", "basically"});
static_assert(STATEMENT_FILLERS.size() == 34);
inline constexpr auto CUE_FILLERS =
    std::to_array<std::string_view>({"so", "ok", "um", "uh", "yes", "and", "yeah", "well", "okay", "then", "sure",
                                     "right", "first", "honestly", "actually", "basically"});
static_assert(CUE_FILLERS.size() == 16);
inline constexpr auto AUXILIARY_COMPLEMENTS = std::to_array<std::string_view>(
    {"be", "to", "so", "been", "also", "some", "just", "probably", "actually", "because", "definitely"});
static_assert(AUXILIARY_COMPLEMENTS.size() == 11);
inline constexpr auto PERFECT_MODALS =
    std::to_array<std::string_view>({"may", "can", "will", "would", "could", "might", "shall", "should"});
static_assert(PERFECT_MODALS.size() == 8);
inline constexpr auto SUBJECT_PRONOUNS = std::to_array<std::string_view>(
    {"i", "he", "we", "you", "she", "i'm", "they", "he's", "she's", "we're", "you're", "they're"});
static_assert(SUBJECT_PRONOUNS.size() == 12);
inline constexpr auto REPORTING_VERBS = std::to_array<std::string_view>(
    {"say", "can", "feel", "mean", "said", "will", "think", "would", "could", "might", "should", "thought", "believe"});
static_assert(REPORTING_VERBS.size() == 13);
inline constexpr auto CLEFT_SUBJECTS =
    std::to_array<std::string_view>({"it", "he", "we", "she", "you", "that", "this", "they", "there"});
static_assert(CLEFT_SUBJECTS.size() == 9);

// --- Question cue tests ---------------------------------------------------

inline constexpr auto CURIOSITY_WORDS = std::to_array<std::string_view>({"curious", "wondering", "interested"});
static_assert(CURIOSITY_WORDS.size() == 3);
inline constexpr auto LEARNING_VERBS =
    std::to_array<std::string_view>({"hear", "know", "understand", "see", "learn", "get", "ask"});
static_assert(LEARNING_VERBS.size() == 7);
inline constexpr auto COPULAS = std::to_array<std::string_view>({"is", "am", "are", "was", "were"});
static_assert(COPULAS.size() == 5);
inline constexpr auto CONTRACTION_ENDINGS = std::to_array<std::string_view>({"'s", "'m", "'d", "'re", "'ve", "'ll"});
static_assert(CONTRACTION_ENDINGS.size() == 6);
inline constexpr auto SUPPOSITION_VERBS =
    std::to_array<std::string_view>({"say", "assume", "suppose", "imagine", "pretend"});
static_assert(SUPPOSITION_VERBS.size() == 5);
inline constexpr auto WRITE_OBJECTS = std::to_array<std::string_view>({"a", "an", "me", "some", "code", "down"});
static_assert(WRITE_OBJECTS.size() == 6);
inline constexpr auto TELL_ME_TOPICS =
    std::to_array<std::string_view>({"how", "why", "who", "where", "which", "about", "what", "when"});
static_assert(TELL_ME_TOPICS.size() == 8);
inline constexpr auto VERSUS_STATEMENT_WORDS = std::to_array<std::string_view>(
    {"i",   "we",  "he",   "it",   "us",   "me",   "my",    "is",    "you",    "she",    "our",
     "are", "was", "they", "them", "were", "used", "chose", "think", "picked", "prefer", "compared"});
static_assert(VERSUS_STATEMENT_WORDS.size() == 22);

// --- Inverted questions ---------------------------------------------------

inline constexpr auto NEGATED_AUXILIARIES =
    std::to_array<std::string_view>({"isn't", "aren't", "don't", "doesn't", "didn't", "won't", "wouldn't", "can't",
                                     "couldn't", "shouldn't", "wasn't", "weren't", "haven't", "hasn't"});
static_assert(NEGATED_AUXILIARIES.size() == 14);
inline constexpr auto INVERSION_LEAD_FILLERS = std::to_array<std::string_view>(
    {"so",   "ok",   "um",   "uh",   "oh",    "mm",    "eh",    "or",       "ah",       "no",
     "yes",  "and",  "now",  "hmm",  "but",   "hey",   "yeah",  "well",     "okay",     "then",
     "sure", "like", "wait", "just", "right", "first", "sorry", "honestly", "actually", "basically"});
static_assert(INVERSION_LEAD_FILLERS.size() == 30);
inline constexpr auto CLAUSE_BREAK_FILLERS = std::to_array<std::string_view>(
    {"so",  "um",  "uh",   "oh",   "mm",   "eh",   "or",   "ah",   "no",   "and",   "now",     "hmm",
     "but", "hey", "yeah", "well", "okay", "then", "like", "wait", "just", "sorry", "actually"});
static_assert(CLAUSE_BREAK_FILLERS.size() == 23);
inline constexpr auto PERSONAL_SUBJECTS =
    std::to_array<std::string_view>({"i", "we", "he", "you", "she", "they", "people", "anyone", "anybody", "someone",
                                     "somebody", "everyone", "everybody"});
static_assert(PERSONAL_SUBJECTS.size() == 13);
inline constexpr auto POINTING_SUBJECTS =
    std::to_array<std::string_view>({"it", "this", "that", "these", "those", "there", "your"});
static_assert(POINTING_SUBJECTS.size() == 7);
inline constexpr auto PERFECT_SUBJECTS =
    std::to_array<std::string_view>({"i", "we", "you", "they", "anyone", "anybody"});
static_assert(PERFECT_SUBJECTS.size() == 6);
inline constexpr auto SECOND_PERSON_WORDS =
    std::to_array<std::string_view>({"you", "your", "yours", "you'd", "you're", "you've", "you'll", "yourself"});
static_assert(SECOND_PERSON_WORDS.size() == 8);
inline constexpr auto IRREGULAR_PAST_VERBS = std::to_array<std::string_view>(
    {"got", "led", "ran", "won", "went", "made", "took", "lost", "fell", "came", "broke"});
static_assert(IRREGULAR_PAST_VERBS.size() == 11);
inline constexpr auto CLAUSE_SUBJECTS = std::to_array<std::string_view>(
    {"i", "he", "it", "we", "she", "they", "i'd", "i'm", "i've", "we'd", "we're", "we've", "they'd"});
static_assert(CLAUSE_SUBJECTS.size() == 13);
inline constexpr auto GAP_VERBS =
    std::to_array<std::string_view>({"comes", "goes", "makes", "means", "works", "happens", "matters"});
static_assert(GAP_VERBS.size() == 7);
inline constexpr auto ASK_VERBS = std::to_array<std::string_view>({"ask", "asks", "asked", "asking", "wondered"});
static_assert(ASK_VERBS.size() == 5);
inline constexpr auto OPEN_FLOOR_NOUNS =
    std::to_array<std::string_view>({"ideas", "other", "question", "questions", "comments", "thoughts", "concerns",
                                     "objections", "preferences", "suggestions"});
static_assert(OPEN_FLOOR_NOUNS.size() == 10);
inline constexpr auto EXISTENCE_OBJECTS = std::to_array<std::string_view>({"any", "anyone", "anybody", "anything"});
static_assert(EXISTENCE_OBJECTS.size() == 4);
inline constexpr auto YOU_QUESTION_AUXILIARIES =
    std::to_array<std::string_view>({"do", "did", "can", "will", "could", "would"});
static_assert(YOU_QUESTION_AUXILIARIES.size() == 6);
inline constexpr auto YOU_QUESTION_VERBS =
    std::to_array<std::string_view>({"see", "have", "want", "mean", "need", "think", "agree", "remember"});
static_assert(YOU_QUESTION_VERBS.size() == 8);
inline constexpr auto KNOWLEDGE_FRAME_WORDS =
    std::to_array<std::string_view>({"is", "see", "was", "know", "knew", "idea", "sure", "tell", "knows", "thats",
                                     "wonder", "matter", "that's", "remember", "understand"});
static_assert(KNOWLEDGE_FRAME_WORDS.size() == 15);
inline constexpr auto REPORTED_SPEECH_VERBS =
    std::to_array<std::string_view>({"said", "says", "goes", "went", "text", "texts", "saying", "texted"});
static_assert(REPORTED_SPEECH_VERBS.size() == 8);
inline constexpr auto QUOTATIVE_SUBJECTS =
    std::to_array<std::string_view>({"is", "me", "was", "i'm", "were", "he's", "she's", "we're", "they're"});
static_assert(QUOTATIVE_SUBJECTS.size() == 9);
inline constexpr auto RIGHT_TAG_VERBS =
    std::to_array<std::string_view>({"do", "get", "got", "did", "gets", "does", "done", "doing", "getting"});
static_assert(RIGHT_TAG_VERBS.size() == 9);
inline constexpr auto RIGHT_TAG_EXCLUSIONS = std::to_array<std::string_view>(
    {"is",    "oh",    "be",    "so",     "go",     "all",     "was",     "are",    "the",  "and",
     "not",   "it's",  "he's",  "were",   "yeah",   "turn",    "left",    "okay",   "just", "thats",
     "she's", "quite", "right", "that's", "you're", "they're", "exactly", "alright"});
static_assert(RIGHT_TAG_EXCLUSIONS.size() == 28);
inline constexpr auto TAG_AUXILIARIES = std::to_array<std::string_view>(
    {"is", "are", "was", "were", "do", "does", "did", "can", "could", "will", "would", "has", "have"});
static_assert(TAG_AUXILIARIES.size() == 13);
inline constexpr auto TAG_SUBJECTS = std::to_array<std::string_view>({"it", "we", "he", "you", "she", "they", "there"});
static_assert(TAG_SUBJECTS.size() == 7);
inline constexpr auto TAG_BLOCKERS =
    std::to_array<std::string_view>({"i", "we", "he", "to", "you", "she", "can", "they", "will", "must", "could",
                                     "would", "might", "can't", "won't", "don't", "should", "didn't"});
static_assert(TAG_BLOCKERS.size() == 18);
inline constexpr auto DO_YOU_VERBS =
    std::to_array<std::string_view>({"know", "ever", "like", "hear", "play", "watch", "remember"});
static_assert(DO_YOU_VERBS.size() == 7);
inline constexpr auto HAVE_YOU_PARTICIPLES = std::to_array<std::string_view>(
    {"met", "had", "got", "seen", "ever", "been", "read", "done", "heard", "tried", "played", "watched", "visited"});
static_assert(HAVE_YOU_PARTICIPLES.size() == 13);
inline constexpr auto HAPPEN_FOLLOWERS =
    std::to_array<std::string_view>({"to", "with", "next", "then", "there", "after"});
static_assert(HAPPEN_FOLLOWERS.size() == 6);

// --- Own-statement and wh-statement tests ---------------------------------

inline constexpr auto OWN_STATEMENT_OPENERS =
    std::to_array<std::string_view>({"i", "we", "my", "i'd", "i'm", "i've", "i'll", "we'd", "we're", "we've"});
static_assert(OWN_STATEMENT_OPENERS.size() == 10);
inline constexpr auto CLAUSE_OPENERS =
    std::to_array<std::string_view>({"if", "once", "because", "since", "after", "before"});
static_assert(CLAUSE_OPENERS.size() == 6);
inline constexpr auto OPENER_SUBJECTS = std::to_array<std::string_view>({"i", "we", "i'd", "we'd"});
static_assert(OPENER_SUBJECTS.size() == 4);
inline constexpr auto FIRST_PERSON_SUBJECTS =
    std::to_array<std::string_view>({"i", "we", "i'd", "i'm", "we'd", "i've", "we're", "we've"});
static_assert(FIRST_PERSON_SUBJECTS.size() == 8);
inline constexpr auto NEED_CLAUSE_WORDS =
    std::to_array<std::string_view>({"i", "to", "so", "if", "we", "when", "after", "until", "before", "because"});
static_assert(NEED_CLAUSE_WORDS.size() == 10);
inline constexpr auto LISTENER_WORDS =
    std::to_array<std::string_view>({"you", "your", "you'd", "yours", "you're", "you've", "yourself"});
static_assert(LISTENER_WORDS.size() == 7);
inline constexpr auto VERB_LEAD_WORDS = std::to_array<std::string_view>(
    {"i",     "we",     "they",     "he",      "she",    "would", "will", "to",  "and",  "can",
     "could", "should", "must",     "might",   "then",   "also",  "just", "i'd", "we'd", "i'll",
     "we'll", "first",  "probably", "usually", "always", "never", "did",  "do"});
static_assert(VERB_LEAD_WORDS.size() == 28);
inline constexpr auto NOUN_DETERMINERS =
    std::to_array<std::string_view>({"a", "an", "my", "the", "our", "its", "this", "that"});
static_assert(NOUN_DETERMINERS.size() == 8);
inline constexpr auto WHICH_IS_FOLLOWERS = std::to_array<std::string_view>({"why", "how", "when", "what", "where"});
static_assert(WHICH_IS_FOLLOWERS.size() == 5);
inline constexpr auto GENERIC_WHEN_SUBJECTS =
    std::to_array<std::string_view>({"all", "people", "someone", "everyone", "somebody", "everybody"});
static_assert(GENERIC_WHEN_SUBJECTS.size() == 6);
inline constexpr auto TEMPORAL_OPENERS = std::to_array<std::string_view>({"when", "once", "after", "before"});
static_assert(TEMPORAL_OPENERS.size() == 4);
inline constexpr auto TEMPORAL_DETERMINERS =
    std::to_array<std::string_view>({"my", "the", "our", "this", "that", "their"});
static_assert(TEMPORAL_DETERMINERS.size() == 6);
inline constexpr auto WHICH_COPULAS = std::to_array<std::string_view>({"were", "was", "are", "is"});
static_assert(WHICH_COPULAS.size() == 4);
inline constexpr auto WHICH_STOP_COMPLEMENTS = std::to_array<std::string_view>(
    {"a", "an", "my", "it", "the", "all", "one", "our", "your", "this", "that", "their", "these", "those", "there"});
static_assert(WHICH_STOP_COMPLEMENTS.size() == 15);
inline constexpr auto COMPARISON_WORDS = std::to_array<std::string_view>(
    {"or", "best", "more", "less", "worst", "worse", "better", "prefer", "favorite", "favourite"});
static_assert(COMPARISON_WORDS.size() == 10);
inline constexpr auto CLEFT_STOP_OBJECTS = std::to_array<std::string_view>({"it", "that", "this", "there"});
static_assert(CLEFT_STOP_OBJECTS.size() == 4);
inline constexpr auto CLEFT_STOP_PREDECESSORS = std::to_array<std::string_view>({"who", "that", "which"});
static_assert(CLEFT_STOP_PREDECESSORS.size() == 3);

// --- Japanese questions (UTF-8 byte sequences) -----------------------------

inline constexpr auto JAPANESE_COURTESY_PHRASES = std::to_array<std::string_view>(
    {"よろしくお願い", "宜しくお願い", "ありがとう", "失礼します", "失礼いたします", "失礼致します", "お疲れ様",
     "お疲れさま", "はじめまして", "初めまして", "と申します"});
static_assert(JAPANESE_COURTESY_PHRASES.size() == 11);
inline constexpr auto JAPANESE_INSTRUCTION_ENDINGS =
    std::to_array<std::string_view>({"お待ちください", "お待ち下さい", "おかけください", "お掛けください",
                                     "ご了承ください", "ご安心ください", "ご注意ください", "お気をつけください"});
static_assert(JAPANESE_INSTRUCTION_ENDINGS.size() == 8);
inline constexpr auto JAPANESE_ACKNOWLEDGEMENTS =
    std::to_array<std::string_view>({"そうか", "そっか", "そうですか", "そうでしたか"});
static_assert(JAPANESE_ACKNOWLEDGEMENTS.size() == 4);
inline constexpr auto JAPANESE_TAG_PARTICLES = std::to_array<std::string_view>({"かね", "かな", "かい"});
static_assert(JAPANESE_TAG_PARTICLES.size() == 3);
inline constexpr auto JAPANESE_REQUEST_ENDINGS =
    std::to_array<std::string_view>({"ください",           "下さい",           "をお願いします",
                                     "をお願いいたします", "をお願い致します", "をお願いできますか",
                                     "てほしい",           "てほしいです",     "て欲しい",
                                     "て欲しいです",       "てもらえる",       "教えて",
                                     "聞かせて",           "話して",           "説明して",
                                     "ばどうぞ",           "たいのですが",     "たいんですが",
                                     "たいのですけど",     "たいんですけど",   "たいのですけれども"});
static_assert(JAPANESE_REQUEST_ENDINGS.size() == 21);
inline constexpr auto JAPANESE_QUESTION_WORDS =
    std::to_array<std::string_view>({"何", "なに", "なん", "どう", "どの", "どこ", "どちら", "どれ", "どんな", "いつ",
                                     "なぜ", "何故", "誰", "だれ", "いくら", "いくつ", "いかが"});
static_assert(JAPANESE_QUESTION_WORDS.size() == 17);
inline constexpr auto JAPANESE_STATEMENT_ENDINGS = std::to_array<std::string_view>(
    {"ます", "ました", "ません", "ませんでした", "です", "でした", "ね", "よ", "ございます", "おります"});
static_assert(JAPANESE_STATEMENT_ENDINGS.size() == 10);
inline constexpr auto JAPANESE_PLAIN_ENDINGS = std::to_array<std::string_view>({"だ", "である", "た", "ている"});
static_assert(JAPANESE_PLAIN_ENDINGS.size() == 4);

}  // namespace bv::core_algo::detection
