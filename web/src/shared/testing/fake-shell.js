// A stand-in for the shell's side of the page bridge, for page tests. It is a classic script
// (no imports or exports) so a browser test can inject it before the page's modules run, and a
// unit test can load it for its side effect. It defines globalThis.MurmelixFakeShell.
//
// It knows the commands of the pages' command table (given to install, or set beforehand as
// globalThis.MurmelixCommands) and refuses any other name, an argument key the command does not
// take, and a missing required one. Each such call is also kept in `faults` (the shell's and
// MurmelixFakeShell's own, across installs) and logged with the "[fake shell]" mark, so a test
// fails on it even where the page swallows the refusal.
(function () {
  "use strict";

  var hasOwn = function (o, k) {
    return Object.prototype.hasOwnProperty.call(o, k);
  };
  var allFaults = [];

  // The refusal for a call the table does not admit, else null.
  function misfit(table, cmd, args) {
    if (!hasOwn(table, cmd)) return "unknown command `" + cmd + "`";
    var keys = table[cmd];
    if (args === null || typeof args !== "object" || Array.isArray(args))
      return "the arguments of `" + cmd + "` are not an object";
    for (var key in args) {
      if (hasOwn(args, key) && !hasOwn(keys, key)) return "unknown argument `" + key + "` for command `" + cmd + "`";
    }
    for (var k in keys) {
      if (keys[k] === "required" && !hasOwn(args, k)) return "command " + cmd + " missing required key " + k;
    }
    return null;
  }

  function matchesTarget(target, label) {
    if (!target || target.kind === "Any") return true;
    return target.kind === "WebviewWindow" && target.label === label;
  }

  function install(options) {
    var label = (options && options.label) || "recorder";
    var table = (options && options.commands) || globalThis.MurmelixCommands;
    if (!table) throw new Error("the fake shell needs the pages' command table");
    var handlers = new Map();
    var listeners = new Map(); // listener id -> {event, channel}
    var nextListener = 1;

    var shell = {
      label: label,
      calls: [],
      // null: the clipboard holds no text (read_text refuses).
      clipboard: null,
      clipboardWrites: [],
      // What the core keeps of the user's clipboard while a paste's text is on it ({value}), or
      // null.
      kept: null,
      // The label of the window that took the keyboard focus (set_focus), until it gives it back
      // (set_focusable false); null while the user's own window keeps it.
      focused: null,
      // The calls refused for a name or argument the table does not know.
      faults: [],

      handle: function (cmd, fn) {
        known(cmd);
        handlers.set(cmd, fn);
        return shell;
      },
      // Answers `cmd` with a refusal carrying `value` (an AppError object or a bare string).
      refuse: function (cmd, value) {
        known(cmd);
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

    // As the shell's own: post gives a promise of the reply's text; channel messages go to
    // onMessage.
    var transport = {
      label: label,
      onMessage: null,
      post: function (text) {
        var m = JSON.parse(text);
        shell.calls.push({ cmd: m.cmd, args: m.args, at: Date.now() });
        var fault = misfit(table, m.cmd, m.args);
        if (fault !== null) {
          shell.faults.push(fault);
          allFaults.push(fault);
          console.error("[fake shell] " + fault);
          return Promise.resolve(reply(m.id, false, fault));
        }
        return Promise.resolve()
          .then(function () {
            return run(m.cmd, m.args || {});
          })
          .then(
            function (value) {
              return reply(m.id, true, value === undefined ? null : value);
            },
            function (err) {
              return reply(m.id, false, err instanceof Error ? { message: err.message } : err);
            },
          );
      },
    };

    function known(cmd) {
      if (!hasOwn(table, cmd)) throw new Error("the fake shell cannot answer `" + cmd + "`: not a command");
    }

    function reply(id, ok, value) {
      return JSON.stringify({ kind: "reply", id: id, ok: ok, value: value });
    }
    function sendChannel(id, message) {
      var text = JSON.stringify({ kind: "channel", id: id, message: message });
      Promise.resolve().then(function () {
        if (transport.onMessage) transport.onMessage(text);
      });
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
        case "put_paste_text":
          // The core keeps the user's clipboard, unless it is kept already.
          if (!shell.kept) shell.kept = { value: shell.clipboard };
          shell.clipboard = args.text;
          shell.clipboardWrites.push({ text: args.text, at: Date.now() });
          return null;
        case "restore_clipboard":
          if (shell.kept) {
            shell.clipboard = shell.kept.value;
            shell.kept = null;
            shell.clipboardWrites.push({ text: shell.clipboard, at: Date.now() });
          }
          return null;
        case "simulate_paste":
          // The application in front took the text.
          return true;
        default:
          return null;
      }
    }

    globalThis.__MURMELIX_IPC__ = transport;
    return shell;
  }

  globalThis.MurmelixFakeShell = { install: install, faults: allFaults };
})();
