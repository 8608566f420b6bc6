// plugin "clipboard-manager": the desktop clipboard's text (shell/clipboard_service.h). Both
// answer from the main loop, so our own selection stays served while a read waits.
#include "shell/clipboard_service.h"
#include "shell/command_args.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

namespace {

void read_text(PluginCall& call) {
    clipboard_read_text([reply = call.reply](std::optional<std::string> text) {
        if (text)
            reply->resolve(*text);
        else
            reply->reject(
                "The clipboard contents were not available in the requested format or the "
                "clipboard is empty.");
    });
}

void write_text(PluginCall& call) {
    auto text = read_text_arg(call, "text");
    if (!text) return call.reply->reject(text.refusal);
    clipboard_write_text(std::move(*text.value), [reply = call.reply](Status st) {
        if (st)
            reply->resolve(nullptr);
        else
            reply->reject(st.error());
    });
}

}  // namespace

Plugin clipboard_plugin() {
    return Plugin{"clipboard-manager", nullptr, [](PluginCall& call) {
                      if (call.command == "read_text") return read_text(call);
                      if (call.command == "write_text") return write_text(call);
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
