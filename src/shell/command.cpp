/*
 * Makes a call's answer happen once: the first of resolve, reject or destruction sets the flag and
 * delivers, and later ones return.
 */
#include "shell/command.h"

namespace mx::shell {

Reply::~Reply() {
    if (!done_.load()) answer(false, kDroppedCall);
}

void Reply::answer(bool ok, const ordered_json& value) {
    bool expected = false;
    // The exchange lets exactly one thread win when answers race.
    if (!done_.compare_exchange_strong(expected, true)) return;
    if (deliver_) deliver_(ok, value);
}

std::optional<std::uint64_t> channel_id(const json& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find("__channel__");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace mx::shell
