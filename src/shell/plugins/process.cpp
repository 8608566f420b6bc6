// plugin "process": exit and restart. Both hand the user's clipboard to the clipboard manager,
// flush standard error and end without running static destructors under live worker threads;
// restart starts the program's file with the same arguments in this process's place: the
// installed update when there is one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "shell/clipboard_service.h"
#include "shell/plugins/plugins.h"
#include "shell/quit.h"

namespace mx::shell {

namespace {

std::vector<std::string> own_command_line() {
    std::vector<std::string> out;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return out;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace

const std::filesystem::path& program_file() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : p;
    }();
    return path;
}

Plugin process_plugin() {
    (void)program_file();  // before any update can be installed over it
    return Plugin{"process", nullptr, [](PluginCall& call) {
                      if (call.command == "exit") {
                          int code = 0;
                          if (call.args.is_object() && call.args.contains("code") &&
                              call.args["code"].is_number_integer())
                              code = call.args["code"].get<int>();
                          quit_program(code);
                      }
                      if (call.command == "restart") {
                          auto args = own_command_line();
                          std::vector<char*> argv;
                          for (auto& a : args) argv.push_back(a.data());
                          argv.push_back(nullptr);
                          // The new process starts without the clipboard this one owns.
                          clipboard_hand_over();
                          std::fflush(stdout);
                          std::fflush(stderr);
                          const auto& file = program_file();
                          ::execv(file.empty() ? "/proc/self/exe" : file.c_str(), argv.data());
                          return call.reply->reject("could not restart: " + os_error_text(errno));
                      }
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
