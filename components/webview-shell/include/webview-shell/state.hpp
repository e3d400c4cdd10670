#pragma once
// Shared objects registered once by type and handed to commands and threads.
// Each object guards its own parts; the registry only finds them.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "base/panic.hpp"

namespace bv::webview_shell {

// The readable name of a type ("bv::Foo"), for error texts.
std::string demangled_type_name(const std::type_info& type);

template <typename T>
std::string type_name() {
  return demangled_type_name(typeid(T));
}

class StateRegistry {
 public:
  // Registers the one object of type T. A second registration of the same
  // type is refused (returns false) and the first object stays.
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
  }

  // The registered object, or null.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered object; asking before it is registered is a broken
  // invariant of the start-up order and panics.
  template <typename T>
  T& state() const {
    auto object = try_state<T>();
    if (!object) bv::panic("state() called before manage() for " + type_name<T>());
    return *object;  // the registry keeps it alive for the rest of the run
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace bv::webview_shell
