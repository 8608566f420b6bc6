// The pages' command table (web/src/shared/commands.ts) names exactly the commands the core
// answers, each with the argument keys the core reads and whether each must be given: a
// command or a key added, renamed or removed on one side only fails here.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "test_support.h"

namespace mx::test {
namespace {

constexpr std::string_view kBegin = "// core commands: begin";
constexpr std::string_view kEnd = "// core commands: end";

// A command's argument keys, each true when the page must give it.
using Keys = std::map<std::string, bool>;

// The entries of the marked block: a command at the table's first indentation, then its keys
// in braces, on one line or over several.
std::map<std::string, Keys> page_commands(const std::string& source) {
    const auto begin = source.find(kBegin);
    const auto end = source.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        ADD_FAILURE() << "the marks of the core commands' block were not found";
        return {};
    }
    const std::string block = source.substr(begin, end - begin);
    static const std::regex kEntry(R"re((?:^|\n)  ([a-z_][a-z0-9_]*): \{([^}]*)\})re");
    static const std::regex kKey(R"re(([A-Za-z_][A-Za-z0-9_]*): "(required|optional)")re");
    std::map<std::string, Keys> commands;
    for (std::sregex_iterator e(block.begin(), block.end(), kEntry), none; e != none; ++e) {
        const std::string name = (*e)[1], body = (*e)[2];
        Keys keys;
        for (std::sregex_iterator k(body.begin(), body.end(), kKey); k != none; ++k)
            EXPECT_TRUE(keys.emplace((*k)[1], (*k)[2] == "required").second)
                << name << ": key named twice: " << (*k)[1];
        EXPECT_TRUE(commands.emplace(name, std::move(keys)).second) << "named twice: " << name;
    }
    return commands;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += " " + n;
    return out;
}

std::string listed(const Keys& keys) {
    std::string out;
    for (const auto& [key, required] : keys)
        out += " " + key + (required ? " (required)" : " (optional)");
    return out.empty() ? " none" : out;
}

const std::map<std::string, Keys>& pages() {
    static const auto p =
        page_commands(read_text(source_dir() / "web" / "src" / "shared" / "commands.ts"));
    return p;
}

TEST(PageCommands, ThePagesTableNamesExactlyTheCoresCommands) {
    std::set<std::string> core;
    for (std::string_view name : command_names()) core.insert(std::string(name));

    std::set<std::string> only_core, only_pages;
    for (const auto& n : core)
        if (!pages().count(n)) only_core.insert(n);
    for (const auto& [n, keys] : pages())
        if (!core.count(n)) only_pages.insert(n);
    EXPECT_TRUE(only_core.empty())
        << "the core answers, the pages' table lacks:" << listed(only_core);
    EXPECT_TRUE(only_pages.empty())
        << "the pages' table has, the core lacks:" << listed(only_pages);
    EXPECT_EQ(pages().size(), core.size());
}

TEST(PageCommands, ThePagesTableGivesEachCommandTheKeysTheCoreReads) {
    for (std::string_view name : command_names()) {
        const auto page = pages().find(std::string(name));
        if (page == pages().end()) continue;  // told by the test above
        Keys core;
        for (const auto& a : command_arguments(name))
            EXPECT_TRUE(core.emplace(std::string(a.key), a.required).second)
                << name << " reads " << a.key << " twice";
        EXPECT_EQ(page->second, core) << name << ": the pages give" << listed(page->second)
                                      << ", the core reads" << listed(core);
    }
}

}  // namespace
}  // namespace mx::test
