// A stand-in for the shell's side of the page bridge, for page tests. It is a classic script
// (no imports or exports) so a browser test can inject it before the page's modules run, and a
// unit test can load it for its side effect. It defines globalThis.MurmelixFakeShell.
(function () {
  "use strict";

  function matchesTarget(target, label) {
    if (!target || target.kind === "Any") return true;
    return target.kind === "WebviewWindow" && target.label === label;
  }

  function install(options) {
    var label = (options && options.label) || "recorder";
    var handlers = new Map();
    var listeners = new Map(); // listener id -> {event, channel}
    var nextListener = 1;

    var shell = {
      label: label,
      calls: [],
      // null: the clipboard holds no text (read_text refuses).
      clipboard: null,
      clipboardWrites: [],
      // The label of the window that took the keyboard focus (set_focus), until it gives it back
      // (set_focusable false); null while the user's own window keeps it.
      focused: null,

      handle: function (cmd, fn) {
        handlers.set(cmd, fn);
        return shell;
      },
      // Answers `cmd` with a refusal carrying `value` (an AppError object or a bare string).
      refuse: function (cmd, value) {
        handlers.set(cmd, function () {
          throw value;
        });
        return shell;
      },
      emit: function (event, payload) {
        listeners.forEach(function (l, id) {
          if (l.event === event) {
            sendChannel(l.channel, { event: event, id: id, payload: payload === undefined ? null : payload });
          }
        });
      },
      listenerCount: function (event) {
        var n = 0;
        listeners.forEach(function (l) {
          if (event === undefined || l.event === event) n += 1;
        });
        return n;
      },
      // The calls of the page's own commands, without the event plumbing.
      commands: function () {
        return shell.calls
          .filter(function (c) {
            return c.cmd.indexOf("plugin:event|") !== 0;
          })
          .map(function (c) {
            return c.cmd;
          });
      },
      sendChannel: function (id, message) {
        sendChannel(id, message);
      },
    };

    var transport = {
      label: label,
      onMessage: null,
      post: function (text) {
        var m = JSON.parse(text);
        if (m.kind !== "invoke") return;
        shell.calls.push({ cmd: m.cmd, args: m.args, at: Date.now() });
        Promise.resolve()
          .then(function () {
            return run(m.cmd, m.args || {});
          })
          .then(
            function (value) {
              reply(m.id, true, value === undefined ? null : value);
            },
            function (err) {
              reply(m.id, false, err instanceof Error ? { message: err.message } : err);
            },
          );
      },
    };

    function deliver(message) {
      var text = JSON.stringify(message);
      Promise.resolve().then(function () {
        if (transport.onMessage) transport.onMessage(text);
      });
    }
    function reply(id, ok, value) {
      deliver({ kind: "reply", id: id, ok: ok, value: value });
    }
    function sendChannel(id, message) {
      deliver({ kind: "channel", id: id, message: message });
    }

    function run(cmd, args) {
      var custom = handlers.get(cmd);
      if (custom) return custom(args, shell);
      switch (cmd) {
        case "plugin:event|listen": {
          if (!matchesTarget(args.target, label)) return nextListener++;
          var id = nextListener++;
          listeners.set(id, { event: args.event, channel: args.handler.__channel__ });
          return id;
        }
        case "plugin:event|unlisten":
          listeners.delete(args.eventId);
          return null;
        case "plugin:window|set_focus":
          shell.focused = args.label;
          return null;
        case "plugin:window|set_focusable":
          if (args.value === false && shell.focused === args.label) shell.focused = null;
          return null;
        case "plugin:clipboard-manager|read_text":
          if (shell.clipboard === null)
            throw "The clipboard contents were not available in the requested format or the clipboard is empty.";
          return shell.clipboard;
        case "plugin:clipboard-manager|write_text":
          shell.clipboard = args.text;
          shell.clipboardWrites.push({ text: args.text, at: Date.now() });
          return null;
        default:
          return null;
      }
    }

    globalThis.__MURMELIX_IPC__ = transport;
    return shell;
  }

  globalThis.MurmelixFakeShell = { install: install };
})();
