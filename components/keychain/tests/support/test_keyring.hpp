#pragma once
// A real secret store for the tests: one private session bus per process
// (GLib keeps one session connection per process, so it cannot change), with
// gcr's mock prompter on it, and a gnome-keyring daemon per test in a fresh
// temporary home, unlocked with a test password. The bus has no activation
// directories, so no provider appears unless a test starts one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv::keychain::testing {

inline constexpr const char* kTestPassword = "test-password";

// Starts the private bus (and the mock prompter) once; later calls do nothing.
void use_private_bus();

class TestKeyring {
 public:
  // Starts gnome-keyring and waits until it serves its default collection.
  TestKeyring();
  ~TestKeyring();
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  // Stops the daemon and waits until its bus name is gone.
  void stop();
  void start();

  // Locks every collection over D-Bus (no prompt).
  void lock_all() const;
  // Points the alias "default" at no collection.
  void clear_default_alias() const;
  // The next unlock prompt is answered with the password, or cancelled.
  static void expect_unlock(bool accept);
  // True when no prompt expectation is left unanswered.
  static bool prompts_done();
  // True while a prompt shows (asked, and neither answered nor dismissed).
  static bool prompting();
  // Each prompt is answered this long after it shows, as a user who leaves
  // it waiting (none: at once).
  static void answer_prompts_after(std::chrono::milliseconds delay);

  // Object paths of the items with these attributes, unlocked then locked.
  std::vector<std::string> item_paths(const std::vector<std::pair<std::string, std::string>>& attributes) const;

  // How many transfer sessions the provider holds open.
  std::size_t open_sessions() const;
  // How many prompt objects the provider has made so far and still holds.
  std::size_t prompt_objects() const;

  // Runs secret-tool with the arguments against this keyring; its standard output and error.
  std::string secret_tool(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

// Runs this test binary again in a child with only the named test, the
// environment changed as given (a value of none unsets the name); true when
// the child's tests passed.
bool run_in_child(const std::string& test_name, const std::vector<std::pair<std::string, std::optional<std::string>>>& env);

}  // namespace bv::keychain::testing
