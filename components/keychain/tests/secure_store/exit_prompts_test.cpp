// The program's exit and the keyring's prompts: a prompt a call has open
// goes with the program where the provider takes a dismissal, gnome-keyring
// (which aborts on one) is let be, and no call opens a prompt after the
// exit began. The end lasts for the process, so each case runs in a child.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <openssl/bn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keychain/secret_service.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::TestKeyring;

constexpr std::string_view kService = "Brisvander Test";

template <class Done>
bool holds_within(std::chrono::milliseconds limit, Done&& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

StoreResult<std::optional<Secret>> read_a() { return secret_service_store()->read(kService, "a"); }

// The read on a thread of its own, left behind (and ended with the child)
// should it never return, so a failing case fails instead of hanging.
std::future<StoreResult<std::optional<Secret>>> read_a_aside() {
  auto answer = std::make_shared<std::promise<StoreResult<std::optional<Secret>>>>();
  auto future = answer->get_future();
  std::thread([answer] { answer->set_value(read_a()); }).detach();
  return future;
}

TEST(ExitPromptsChild, DISABLED_GnomeKeyringIsLetBeAndNoPromptIsOpenedAfter) {
  TestKeyring keyring;
  const SecureStore& store = *secret_service_store();
  ASSERT_TRUE(store.write(kService, "a", "l", Secret(std::string_view("behind the lock"))));
  keyring.lock_all();
  // A prompt the user leaves on screen.
  TestKeyring::answer_prompts_after(600s);
  TestKeyring::expect_unlock(true);
  auto read = read_a_aside();
  ASSERT_TRUE(holds_within(60s, [] { return TestKeyring::prompting(); })) << "the read never prompted";
  const std::size_t prompts = keyring.prompt_objects();

  EXPECT_TRUE(end_keyring_prompts(30s)) << "the prompting call did not return";
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecureStoreErrorKind::Denied) << got.error().message;
  // The keyring still serves: no dismissal took it down.
  auto listed = store.list(kService);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, std::vector<std::string>{"a"});
  // A later call that would prompt is refused without asking the keyring for a prompt.
  auto later = read_a();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, SecureStoreErrorKind::Denied) << later.error().message;
  EXPECT_EQ(keyring.prompt_objects(), prompts);
}

TEST(ExitPrompts, GnomeKeyringIsLetBeAndNoPromptIsOpenedAfter) {
  EXPECT_TRUE(testing::run_in_child("ExitPromptsChild.DISABLED_GnomeKeyringIsLetBeAndNoPromptIsOpenedAfter", {}));
}

// A Secret Service provider of the test's own that takes a dismissal: one
// locked item, whose unlock asks one prompt that the user never answers.
class DismissableProvider {
 public:
  DismissableProvider() {
    context_ = g_main_context_new();
    ready_ = std::async(std::launch::async, [this] { return serve(); });
  }
  ~DismissableProvider() {
    if (ready_.valid()) ready_.wait();
    // Run on the loop's own thread: a quit before the loop runs would be lost.
    if (loop_)
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    if (thread_.joinable()) thread_.join();
    g_main_context_unref(context_);
  }
  bool ready() { return ready_.get(); }

  std::atomic<int> unlocks{0};
  std::atomic<int> shown{0};
  std::atomic<int> dismissed{0};
  // While set, an unlock is answered only at release_unlock.
  std::atomic<bool> hold_unlock{false};
  void release_unlock() {
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<DismissableProvider*>(data);
          if (self->held_) answer_unlock(self->held_);
          self->held_ = nullptr;
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static constexpr const char* kXml =
      "<node>"
      "<interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
      "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
      "<method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
      "<arg type='o' direction='out'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Prompt'>"
      "<method name='Prompt'><arg type='s' direction='in'/></method>"
      "<method name='Dismiss'/>"
      "<signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
      "</interface>"
      "</node>";
  static constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p1";

  // The provider's half of the transfer key: 2^x mod the 1024-bit IKE prime.
  static GVariant* public_value() {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p,
              "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
              "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
              "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* x = BN_new();
    BN_rand(x, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(y, g, x, p, ctx);
    std::vector<unsigned char> bytes(128);
    BN_bn2binpad(y, bytes.data(), static_cast<int>(bytes.size()));
    BN_CTX_free(ctx);
    for (BIGNUM* n : {p, g, x, y}) BN_free(n);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  }

  // Nothing unlocked at once: the prompt asks.
  static void answer_unlock(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), kPromptPath));
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DismissableProvider*>(data);
    const std::string name = method;
    if (name == "OpenSession") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(vo)", public_value(), "/org/freedesktop/secrets/session/s1"));
    } else if (name == "SearchItems") {
      const gchar* locked[] = {"/org/freedesktop/secrets/collection/c/1"};
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(locked, 1)));
    } else if (name == "Unlock") {
      ++self->unlocks;
      if (self->hold_unlock)
        self->held_ = invocation;
      else
        answer_unlock(invocation);
    } else if (name == "Prompt") {
      ++self->shown;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Dismiss") {
      ++self->dismissed;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(bus, sender, path, interface, "Completed",
                                    g_variant_new("(bv)", TRUE, g_variant_new_objv(nullptr, 0)), nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  bool serve() {
    g_main_context_push_thread_default(context_);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(
                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    bool ok = bus != nullptr;
    GDBusNodeInfo* info = ok ? g_dbus_node_info_new_for_xml(kXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (info) {
      ok = g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0 &&
           g_dbus_connection_register_object(bus, kPromptPath, info->interfaces[1], &vtable, this, nullptr,
                                             nullptr) != 0;
    }
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      guint32 answer = 0;
      if (owned) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
      }
      ok = answer == 1;
    }
    g_main_context_pop_thread_default(context_);
    if (!ok) {
      if (info) g_dbus_node_info_unref(info);
      if (bus) g_object_unref(bus);
      return false;
    }
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, bus, info] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_loop_unref(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
    });
    return true;
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // The unlock held back (the loop's thread only).
  GDBusMethodInvocation* held_ = nullptr;
  std::thread thread_;
  std::future<bool> ready_;
};

TEST(ExitPromptsChild, DISABLED_AnOpenPromptIsDismissedAndNoOtherIsOpened) {
  testing::use_private_bus();
  DismissableProvider provider;
  ASSERT_TRUE(provider.ready()) << "the test's provider did not come up";
  auto read = read_a_aside();
  ASSERT_TRUE(holds_within(60s, [&] { return provider.shown.load() == 1; })) << "the read never prompted";

  EXPECT_TRUE(end_keyring_prompts(30s)) << "the prompting call did not return";
  EXPECT_EQ(provider.dismissed.load(), 1);
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecureStoreErrorKind::Denied) << got.error().message;
  // A later call that would prompt asks the provider for no unlock at all.
  auto later = read_a();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, SecureStoreErrorKind::Denied) << later.error().message;
  EXPECT_EQ(provider.unlocks.load(), 1);
  EXPECT_EQ(provider.shown.load(), 1);
}

TEST(ExitPrompts, AnOpenPromptIsDismissedAndNoOtherIsOpened) {
  EXPECT_TRUE(testing::run_in_child("ExitPromptsChild.DISABLED_AnOpenPromptIsDismissedAndNoOtherIsOpened", {}));
}

TEST(ExitPromptsChild, DISABLED_APromptMadeAsTheExitBeganIsNeverShown) {
  testing::use_private_bus();
  DismissableProvider provider;
  provider.hold_unlock = true;
  ASSERT_TRUE(provider.ready()) << "the test's provider did not come up";
  auto read = read_a_aside();
  ASSERT_TRUE(holds_within(60s, [&] { return provider.unlocks.load() == 1; })) << "the read never asked to unlock";
  // The exit begins while the provider still answers the unlock with its prompt.
  EXPECT_FALSE(end_keyring_prompts(0ms));
  provider.release_unlock();
  EXPECT_TRUE(end_keyring_prompts(30s)) << "the prompting call did not return";
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SecureStoreErrorKind::Denied) << got.error().message;
  // On gnome-keyring, which is sent no dismissal, a prompt shown now would stay after the program.
  EXPECT_EQ(provider.shown.load(), 0) << "a prompt showed after the exit began";
}

TEST(ExitPrompts, APromptMadeAsTheExitBeganIsNeverShown) {
  EXPECT_TRUE(testing::run_in_child("ExitPromptsChild.DISABLED_APromptMadeAsTheExitBeganIsNeverShown", {}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
