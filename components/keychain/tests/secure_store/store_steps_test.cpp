// The store's steps over a scripted session: which calls run in which order
// and which label a failure at each step carries.
#include <gtest/gtest.h>

#include <deque>

#include "keychain/secret_service.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

// Checks the order of the store's calls and the wording of its errors without any bus.
// ScriptedSession stands in for the client session: each method logs its call, returns a scripted
// failure if there is one, and otherwise answers from its fields. StoreSteps hands that session to
// a SecretServiceStore through the connect callback and keeps the log, which outlives the session.
// A test fills in the session first, runs one operation, then compares the log and the error text.
// Two further tests cover the error texts and the mapping of client failures by themselves.
struct ScriptedSession final : SecretServiceSession {
  std::vector<std::string>* calls;
  SearchResult found;
  std::map<std::string, ClientError> failing;  // call name or "call:object" -> failure
  std::map<std::string, std::string> aliases;
  std::vector<std::string> all_collections;
  std::map<std::string, Attributes> attributes;
  bool locked = false;

  explicit ScriptedSession(std::vector<std::string>* log) : calls(log) {}

  std::optional<ClientError> fails(const std::string& name, const std::string& object = "") {
    // Logged before the failure lookup, so a failing call still shows up in the log as the last
    // step reached.
    calls->push_back(object.empty() ? name : name + ":" + object);
    // The key with the object is tried first, then the bare name. For fails("delete", "/l1") these
    // are "delete:/l1" and "delete", so a test can fail one item or every delete.
    for (const auto& key : {name + ":" + object, name})
      if (auto it = failing.find(key); it != failing.end()) return it->second;
    return std::nullopt;
  }
  ClientResult<SearchResult> search_items(const Attributes&) override {
    if (auto f = fails("search")) return std::unexpected(*f);
    return found;
  }
  ClientResult<Secret> get_secret(const std::string& item) override {
    if (auto f = fails("get", item)) return std::unexpected(*f);
    // The text is made from the path, so a test can tell which item was read.
    return Secret(std::string_view("secret of " + item));
  }
  ClientResult<void> unlock(const std::vector<std::string>& objects) override {
    std::string joined;
    // One unlock call may cover several objects, and they are logged as one entry: /l1 and /l2
    // give "unlock:/l1,/l2".
    for (const auto& o : objects) joined += (joined.empty() ? "" : ",") + o;
    if (auto f = fails("unlock", joined)) return std::unexpected(*f);
    return {};
  }
  ClientResult<std::string> read_alias(std::string_view alias) override {
    std::string name(alias);
    if (auto f = fails("alias", name)) return std::unexpected(*f);
    if (auto it = aliases.find(name); it != aliases.end()) return it->second;
    // An alias that is not set comes back as NoResult; write takes this as a reason to try its
    // next choice, not as the end of the operation.
    return std::unexpected(ClientError{ClientFailure::NoResult, "no alias " + name});
  }
  ClientResult<std::vector<std::string>> collections() override {
    if (auto f = fails("collections")) return std::unexpected(*f);
    return all_collections;
  }
  ClientResult<bool> collection_locked(const std::string& c) override {
    if (auto f = fails("locked", c)) return std::unexpected(*f);
    return locked;
  }
  ClientResult<void> create_item(const std::string& c, std::string_view, const Attributes&, const Secret&) override {
    if (auto f = fails("create", c)) return std::unexpected(*f);
    return {};
  }
  ClientResult<void> delete_item(const std::string& item) override {
    if (auto f = fails("delete", item)) return std::unexpected(*f);
    return {};
  }
  ClientResult<Attributes> item_attributes(const std::string& item) override {
    if (auto f = fails("attributes", item)) return std::unexpected(*f);
    // A path without scripted attributes yields an empty map, which is an item without an account.
    return attributes[item];
  }
};

struct StoreSteps : ::testing::Test {
  std::vector<std::string> calls;
  // Connecting moves this session into the store and leaves next null. It must be scripted before
  // the operation, and a test that runs several operations has to make a new one for each.
  std::unique_ptr<ScriptedSession> next = std::make_unique<ScriptedSession>(&calls);
  // The operation names passed to the connect callback, in order.
  std::vector<std::string> opened_for;

  // The callback captures the fixture, so the returned store must not outlive the test; the tests
  // use it as a temporary.
  SecretServiceStore store() {
    return SecretServiceStore([this](std::string_view op) -> StoreResult<std::unique_ptr<SecretServiceSession>> {
      opened_for.emplace_back(op);
      return std::unique_ptr<SecretServiceSession>(std::move(next));
    });
  }
};

const ClientError kBusError{ClientFailure::BusMethod, "boom"};

TEST(SecureStoreErrors, DisplayAndCommandTexts) {
  struct Row {
    SecureStoreError error;
    std::string display;
    std::string command;
  };
  // The command text puts a code before the message for each kind except Failed, whose message
  // stands alone.
  const Row rows[] = {
      {SecureStoreError::no_secure_store(), "no OS secure store is available on this platform",
       "no_secure_store: no OS secure store is available on this platform"},
      {SecureStoreError::unreadable("u"), "u", "key_unreadable: u"},
      {SecureStoreError::missing("m"), "m", "key_missing: m"},
      {SecureStoreError::denied("d"), "d", "key_denied: d"},
      {SecureStoreError::failed("f"), "f", "f"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(secure_store_error_text(row.error), row.command);
  }
}

TEST(SecureStoreErrors, ClientFailuresByKind) {
  using K = SecureStoreErrorKind;
  struct Row {
    ClientFailure failure;
    K kind;
    std::string message;
  };
  // Locked objects and unfinished prompts count as a refusal by the user. Unavailable drops the
  // client's text and leaves the message empty; the rest become Failed, with the step and the
  // client's text in the message.
  const Row rows[] = {
      {ClientFailure::ObjectLocked, K::Denied, "the keyring was not unlocked for this app (save): t"},
      {ClientFailure::PromptDismissed, K::Denied, "the keyring was not unlocked for this app (save): t"},
      {ClientFailure::PromptNotCompleted, K::Denied, "the keyring was not unlocked for this app (save): t"},
      {ClientFailure::Unavailable, K::NoSecureStore, ""},
      {ClientFailure::Crypto, K::Failed, "the keyring failed (save): t"},
      {ClientFailure::Bus, K::Failed, "the keyring failed (save): t"},
      {ClientFailure::BusMethod, K::Failed, "the keyring failed (save): t"},
      {ClientFailure::Serialization, K::Failed, "the keyring failed (save): t"},
      {ClientFailure::NoResult, K::Failed, "the keyring failed (save): t"},
  };
  for (const auto& row : rows) {
    auto e = classify_client_error("save", {row.failure, "t"});
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.message, row.message);
  }
}

TEST_F(StoreSteps, ReadLabelsEachStep) {
  struct Row {
    std::string fail_at;
    bool locked_only;
    std::string label;
  };
  // The label is the store's own word for the step and can differ from the session call: a failing
  // "get" is reported as "read". The last two rows offer just a locked match, so the read passes
  // through unlock first, and a failure after it still carries the "read" label.
  const Row rows[] = {{"search", false, "search"}, {"get", false, "read"}, {"unlock", true, "unlock"},
                      {"get", true, "read"}};
  for (const auto& row : rows) {
    // The previous row's store took the session with it.
    next = std::make_unique<ScriptedSession>(&calls);
    (row.locked_only ? next->found.locked : next->found.unlocked) = {"/i"};
    next->failing[row.fail_at] = kBusError;
    auto got = store().read("s", "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the keyring failed (" + row.label + "): boom");
  }
  EXPECT_EQ(opened_for.front(), "read");
}

TEST_F(StoreSteps, ReadTakesTheFirstUnlockedMatchWithoutUnlocking) {
  next->found = {{"/u1", "/u2"}, {"/l1"}};
  auto got = store().read("s", "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->text(), "secret of /u1");
  // The exact log proves that /u2 was not fetched and that the locked match caused no unlock and
  // so no prompt.
  EXPECT_EQ(calls, (std::vector<std::string>{"search", "get:/u1"}));
}

TEST_F(StoreSteps, WriteFallsBackFromDefaultToSessionToFirstCollection) {
  struct Row {
    std::map<std::string, std::string> aliases;
    std::vector<std::string> all;
    std::string target;
  };
  // Each row has /c/x among its collections, so the first two rows show that an alias wins over
  // the plain list. In the third no alias is set, and the first of /c/x and /c/y is taken.
  const Row rows[] = {
      {{{"default", "/c/login"}, {"session", "/c/session"}}, {"/c/x"}, "/c/login"},
      {{{"session", "/c/session"}}, {"/c/x"}, "/c/session"},
      {{}, {"/c/x", "/c/y"}, "/c/x"},
  };
  for (const auto& row : rows) {
    calls.clear();
    next = std::make_unique<ScriptedSession>(&calls);
    next->aliases = row.aliases;
    next->all_collections = row.all;
    ASSERT_TRUE(store().write("s", "a", "l", Secret(std::string_view("x"))));
    // Creating the item is the last step, so the final log entry names the chosen collection.
    EXPECT_EQ(calls.back(), "create:" + row.target);
  }
}

TEST_F(StoreSteps, WriteWithoutAnyCollectionFailsOpeningTheKeyring) {
  // Nothing is scripted here: both aliases are unset and the list of collections is empty, so
  // write runs out of places to put the item.
  auto got = store().write("s", "a", "l", Secret(std::string_view("x")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecureStoreErrorKind::Failed);
  EXPECT_TRUE(got.error().message.starts_with("the keyring failed (open the keyring): ")) << got.error().message;
  EXPECT_EQ(opened_for.front(), "write");
}

TEST_F(StoreSteps, WriteUnlocksALockedCollectionFirst) {
  next->aliases["default"] = "/c/login";
  next->locked = true;
  next->failing["unlock"] = {ClientFailure::PromptDismissed, "dismissed"};
  auto got = store().write("s", "a", "l", Secret(std::string_view("x")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SecureStoreError::denied("the keyring was not unlocked for this app (unlock the keyring): dismissed"));
  // The log ends at the unlock: after a dismissed prompt write neither creates the item nor moves
  // on to another collection.
  EXPECT_EQ(calls, (std::vector<std::string>{"alias:default", "locked:/c/login", "unlock:/c/login"}));
}

TEST_F(StoreSteps, DeleteGoesUnlockedFirstAndStopsAtTheFirstFailure) {
  next->found = {{"/u1", "/u2"}, {"/l1", "/l2"}};
  next->failing["delete:/l1"] = kBusError;
  auto got = store().remove("s", "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the keyring failed (delete): boom");
  // The two unlocked items go without a prompt, then both locked ones are unlocked in one call.
  // The failure at /l1 ends the run, so /l2 is not tried, and the deletes of /u1 and /u2 are not
  // undone.
  EXPECT_EQ(calls, (std::vector<std::string>{"search", "delete:/u1", "delete:/u2", "unlock:/l1,/l2", "delete:/l1"}));
  EXPECT_EQ(opened_for.front(), "delete");
}

TEST_F(StoreSteps, DeleteOfLockedItemsEndsWhenTheirUnlockIsDismissed) {
  next->found = {{}, {"/l1"}};
  next->failing["unlock"] = {ClientFailure::PromptDismissed, "dismissed"};
  auto got = store().remove("s", "a");
  ASSERT_FALSE(got);
  // Within a delete the unlock step carries the label "delete", unlike in read, where it is called
  // "unlock".
  EXPECT_EQ(got.error(), SecureStoreError::denied("the keyring was not unlocked for this app (delete): dismissed"));
  EXPECT_EQ(calls, (std::vector<std::string>{"search", "unlock:/l1"}));
}

TEST_F(StoreSteps, ListFailsAtTheFirstUnreadableAttributes) {
  // The account of /u1 is readable, yet the whole list fails at /l1, so a caller never takes a
  // partial list for a full one.
  next->found = {{"/u1"}, {"/l1"}};
  next->attributes["/u1"] = {{"account", "a"}};
  next->failing["attributes:/l1"] = kBusError;
  auto got = store().list("s");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the keyring failed (attributes): boom");
  EXPECT_EQ(opened_for.front(), "list");
}

TEST_F(StoreSteps, AConnectFailureEndsTheOperation) {
  // The callback fails before a session exists, and its error must reach the caller unchanged,
  // without a step label.
  SecretServiceStore none([](std::string_view) -> StoreResult<std::unique_ptr<SecretServiceSession>> {
    return store_fail(SecureStoreError::no_secure_store());
  });
  EXPECT_EQ(none.read("s", "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(none.write("s", "a", "l", Secret()).error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(none.remove("s", "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(none.list("s").error(), SecureStoreError::no_secure_store());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
