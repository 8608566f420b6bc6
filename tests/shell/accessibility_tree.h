// What a screen reader finds in this process's web pages, read over the accessibility bus by
// murmelix_atspi_probe, a process of its own: the tree is asked of this process, whose main loop
// turns meanwhile to answer. The test first takes a session bus of its own and unsets
// NO_AT_BRIDGE, which the test environment sets for the programs it runs.
#pragma once

#include <functional>

#include "common/json.h"

namespace mx::test {

// The probe's answer (documents, list items, named objects, focus); null when it could not read.
json accessibility_tree();

// The tree once `holds` is true of it; a failure naming `what` and the last tree otherwise.
json accessibility_tree_when(const std::function<bool(const json&)>& holds, const char* what);

}  // namespace mx::test
