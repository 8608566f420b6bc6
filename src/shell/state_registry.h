// Process-wide states registered with the shell, handed out by type to commands and hooks.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace mx::shell {

namespace detail {
struct StateRegistry {
    std::shared_mutex m;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
};
StateRegistry& state_registry();
}  // namespace detail

// Registers `state` under its type; a second registration of the same type is ignored
// (returns false), as each state is registered once.
template <class T>
bool manage(std::shared_ptr<T> state) {
    auto& r = detail::state_registry();
    std::unique_lock<std::shared_mutex> g(r.m);
    return r.states.emplace(std::type_index(typeid(T)), std::move(state)).second;
}

// The registered state of type T, or nullptr. States live until the process ends.
template <class T>
T* try_state() {
    auto& r = detail::state_registry();
    std::shared_lock<std::shared_mutex> g(r.m);
    auto it = r.states.find(std::type_index(typeid(T)));
    return it == r.states.end() ? nullptr : static_cast<T*>(it->second.get());
}

}  // namespace mx::shell
