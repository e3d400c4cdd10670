#include "private-stores/sealing.hpp"

namespace bv::private_stores {

using kept_conversations::KeptKind;

SealedElsewhere kept_sealed_elsewhere(const kept_conversations::KeptStore& store) {
  if (store.unreadable_count(KeptKind::Note) > 0) return SealedElsewhere::Notes;
  if (store.unreadable_count(KeptKind::Conversation) > 0) return SealedElsewhere::Conversations;
  if (store.unreadable_count(KeptKind::Screenshot) > 0) return SealedElsewhere::Screenshots;
  return SealedElsewhere::Nothing;
}

std::string key_changed_text(SealedElsewhere what) {
  std::string_view sentence;
  switch (what) {
    case SealedElsewhere::Nothing: return {};
    case SealedElsewhere::Notes:
      sentence =
          "This computer's keyring no longer holds the key your notes were sealed with. Restore the keyring, or "
          "remove the notes that can't be opened.";
      break;
    case SealedElsewhere::Conversations:
      sentence =
          "This computer's keyring no longer holds the key your kept conversations were sealed with. Restore the "
          "keyring, or remove what can't be opened.";
      break;
    case SealedElsewhere::Screenshots:
      sentence =
          "This computer's keyring no longer holds the key your kept screenshots were sealed with. Restore the "
          "keyring, or remove what can't be opened.";
      break;
    case SealedElsewhere::Records:
      sentence =
          "This computer's keyring no longer holds the key a session that ended unexpectedly was kept with. "
          "Restore the keyring to keep that session in History, or remove what can't be opened.";
      break;
  }
  return std::string(kKeyChangedCode) + std::string(sentence);
}

}  // namespace bv::private_stores
