// The pages' command table (web/src/shared/commands.ts) names exactly the commands the core
// answers: a command added, renamed or removed on one side only fails here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "test_support.h"

namespace mx::test {
namespace {

constexpr std::string_view kBegin = "// core commands: begin";
constexpr std::string_view kEnd = "// core commands: end";

// The keys of the marked block: one command per line, at the table's first indentation.
std::set<std::string> page_command_names(const std::string& source) {
    const auto begin = source.find(kBegin);
    const auto end = source.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        ADD_FAILURE() << "the marks of the core commands' block were not found";
        return {};
    }
    std::istringstream block(source.substr(begin, end - begin));
    static const std::regex kEntry(R"(^  ([a-z_][a-z0-9_]*): )");
    std::set<std::string> names;
    std::string line;
    while (std::getline(block, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, kEntry)) continue;
        EXPECT_TRUE(names.insert(m[1]).second) << "named twice: " << m[1];
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += " " + n;
    return out;
}

TEST(PageCommands, ThePagesTableNamesExactlyTheCoresCommands) {
    const auto pages =
        page_command_names(read_text(source_dir() / "web" / "src" / "shared" / "commands.ts"));
    std::set<std::string> core;
    for (std::string_view name : command_names()) core.insert(std::string(name));

    std::set<std::string> only_core, only_pages;
    for (const auto& n : core)
        if (!pages.count(n)) only_core.insert(n);
    for (const auto& n : pages)
        if (!core.count(n)) only_pages.insert(n);
    EXPECT_TRUE(only_core.empty())
        << "the core answers, the pages' table lacks:" << listed(only_core);
    EXPECT_TRUE(only_pages.empty())
        << "the pages' table has, the core lacks:" << listed(only_pages);
    EXPECT_EQ(pages.size(), core.size());
}

}  // namespace
}  // namespace mx::test
