#include "shell/state_registry.h"

namespace mx::shell::detail {

StateRegistry& state_registry() {
    static auto* r = new StateRegistry;  // never destroyed: states live until the process ends
    return *r;
}

}  // namespace mx::shell::detail
