// A minimal page side of the bridge for the shell's tests: invoke, channels and listen.
(function () {
  const ipc = window.__MURMELIX_IPC__;
  let next = 1;
  const channels = new Map();
  ipc.onMessage = (text) => {
    const m = JSON.parse(text);
    if (m.kind === "channel") {
      const c = channels.get(m.id);
      if (c) c(m.message);
    }
  };
  async function invoke(cmd, args) {
    const id = next++;
    const text = await ipc.post(JSON.stringify({ kind: "invoke", id, cmd, args: args === undefined ? {} : args }));
    const m = JSON.parse(text);
    return m.id === id ? { ok: m.ok, value: m.value } : { ok: false, value: `a reply to call ${m.id}` };
  }
  function channel(onMessage) {
    const id = next++;
    channels.set(id, onMessage);
    return { __channel__: id };
  }
  async function listen(event, handler, target) {
    const r = await invoke("plugin:event|listen", {
      event, target: target || { kind: "Any" }, handler: channel((m) => handler(m)),
    });
    return r;
  }
  window.t = { invoke, channel, listen, label: ipc.label, received: [] };
})();
