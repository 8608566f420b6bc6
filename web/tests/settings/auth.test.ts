// Browser sign-in against the stand-in service, with the poll timer under test control.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  authListeners,
  avatarSource,
  createSignIn,
  initialOf,
  newSessionId,
  POLL_LIMIT,
  readProfile,
  signOut,
} from "../../src/settings/auth";
import { settingsShell, settle, type SettingsShell, useStandInService } from "./shell";

const standIn = useStandInService();
let page: SettingsShell;

beforeEach(() => {
  page = settingsShell({});
  // Only the poll timer is faked; the requests themselves are real.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});
afterEach(() => {
  vi.useRealTimers();
  authListeners.clear();
});

const polls = async () => (await standIn.current.requests("/auth/token")).filter((r: any) => r.method === "GET");

// vi.waitFor would move the faked poll timer on while it waits; this waits on real time only.
async function until(check: () => unknown, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      await check();
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((ok) => setTimeout(ok, 20));
    }
  }
}

async function tick(times = 1) {
  for (let i = 0; i < times; i++) {
    await vi.advanceTimersByTimeAsync(2000);
  }
}

function attempt() {
  const states: boolean[] = [];
  const signIn = createSignIn((p) => states.push(p));
  const callback = vi.fn();
  return { signIn, states, callback };
}

describe("session ids", () => {
  it("are 32 lower-case hex digits and differ between attempts", () => {
    const ids = new Set(Array.from({ length: 50 }, newSessionId));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe("polling", () => {
  it("opens the sign-in page, polls every 2 s while pending, then stores the profile in order", async () => {
    await standIn.current.script("/auth/token", [
      { body: { status: "pending" } },
      { status: 500, body: "busy" },
      { body: { status: "ok", token: "" } },
      { body: { status: "ok", token: "T-9", email: "ana@example.com", name: "", image_url: "https://img/a.png" } },
    ]);
    const { signIn, states, callback } = attempt();
    const order: string[] = [];
    callback.mockImplementation(() => order.push("callback"));
    authListeners.add(() => order.push("listener"));
    await signIn.start(callback);

    const [open] = page.shell.calls.filter((c) => c.cmd === "plugin:opener|open_url");
    const sessionId = new URL(open.args.url).searchParams.get("session_id");
    expect(open.args.url).toBe(`${standIn.current.baseUrl}/auth/signin?session_id=${sessionId}`);
    expect(states).toEqual([true]);
    expect(await polls()).toEqual([]);

    for (let n = 1; n <= 3; n++) {
      await tick();
      await until(async () => expect(await polls()).toHaveLength(n));
    }
    expect(page.writes()).toEqual([]);
    await tick();
    await until(() => expect(order).toEqual(["callback", "listener"]));
    expect(states).toEqual([true, false]);
    expect((await polls()).every((r: any) => r.query.session_id === sessionId && !r.headers.authorization)).toBe(true);
    expect(page.writes()).toEqual([
      ["auth_token", "T-9"],
      ["auth_user_email", "ana@example.com"],
      ["auth_user_image", "https://img/a.png"],
      ["openai_api_key", ""],
    ]);
    await tick(3);
    expect(await polls()).toHaveLength(4);
  });

  it("stops on expiry without storing anything", async () => {
    await standIn.current.script("/auth/token", [{ body: { status: "pending" } }, { body: { status: "expired" } }]);
    const { signIn, states, callback } = attempt();
    await signIn.start(callback);
    await tick(2);
    await until(() => expect(states).toEqual([true, false]));
    await tick(2);
    expect(await polls()).toHaveLength(2);
    expect(page.writes()).toEqual([]);
    expect(callback).not.toHaveBeenCalled();
  });

  it(`gives up at tick ${POLL_LIMIT + 1}, which sends no poll`, async () => {
    await standIn.current.script("/auth/token", [{ body: { status: "pending" }, repeat: -1 }]);
    const { signIn, states } = attempt();
    await signIn.start();
    // One interval at a time, each poll answered before the next: 150 polls fired in one go
    // could be refused or time out under load, and a lost poll would never be counted.
    for (let n = 1; n <= POLL_LIMIT; n++) {
      await tick();
      await until(async () => expect(await polls()).toHaveLength(n));
    }
    expect(states).toEqual([true]);
    await tick();
    expect(states).toEqual([true, false]);
    await tick(3);
    expect(await polls()).toHaveLength(POLL_LIMIT);
  });

  it("without a browser, hands over the address, does not wait on screen, and still notices the sign-in", async () => {
    page.shell.refuse("plugin:opener|open_url", "no browser");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await standIn.current.script("/auth/token", [
      { body: { status: "pending" } },
      { body: { status: "ok", token: "T-1", email: "ana@example.com" } },
    ]);
    const states: boolean[] = [];
    const unopened: (string | null)[] = [];
    const signIn = createSignIn(
      (p) => states.push(p),
      (url) => unopened.push(url),
    );
    const callback = vi.fn();
    await signIn.start(callback);
    const [open] = page.shell.calls.filter((c) => c.cmd === "plugin:opener|open_url");
    expect(unopened).toEqual([open.args.url]);
    expect(states).toEqual([false]);
    await tick();
    await until(async () => expect(await polls()).toHaveLength(1));
    await tick();
    await until(() => expect(callback).toHaveBeenCalledOnce());
    expect(page.store.auth_token).toBe("T-1");
    expect((await polls())[0].query.session_id).toBe(new URL(open.args.url).searchParams.get("session_id"));

    // The next attempt that opens a browser clears the address.
    page.shell.handle("plugin:opener|open_url", () => null);
    await signIn.start();
    expect(unopened).toEqual([open.args.url, null]);
    expect(states).toEqual([false, false, true]);
    signIn.dispose();
  });

  it("a failed token store skips the rest silently", async () => {
    page.failWrite("auth_user_email");
    const { signIn, callback } = attempt();
    await signIn.start(callback);
    await tick();
    await until(() => expect(page.writes().map(([k]) => k)).toEqual(["auth_token", "auth_user_email"]));
    await settle();
    await new Promise((ok) => setTimeout(ok, 200));
    expect(page.writes().map(([k]) => k)).toEqual(["auth_token", "auth_user_email"]);
    expect(callback).not.toHaveBeenCalled();
    expect(await standIn.current.requests("/api/v1/user/status")).toEqual([]);
  });

  it("an abandoned attempt polls no more", async () => {
    await standIn.current.script("/auth/token", [{ body: { status: "pending" }, repeat: -1 }]);
    const { signIn } = attempt();
    await signIn.start();
    await tick();
    await until(async () => expect(await polls()).toHaveLength(1));
    signIn.dispose();
    await tick(3);
    expect(await polls()).toHaveLength(1);
  });
});

describe("profile and sign-out", () => {
  it("reads the profile from the settings; an unreadable map counts as signed out", async () => {
    settingsShell({ auth_token: "T", auth_user_email: "e@x" });
    expect(await readProfile()).toEqual({
      isLoaded: true,
      isSignedIn: true,
      user: { email: "e@x", name: "", imageUrl: "" },
    });
    settingsShell({ auth_token: "" });
    expect(await readProfile()).toEqual({ isLoaded: true, isSignedIn: false, user: null });
    settingsShell().shell.refuse("get_settings", { message: "poisoned lock: another task failed inside" });
    expect(await readProfile()).toEqual({ isLoaded: true, isSignedIn: false, user: null });
  });

  it("clears the five keys in order, then tells every profile", async () => {
    page = settingsShell({
      auth_token: "T",
      auth_user_email: "e",
      auth_user_name: "n",
      auth_user_image: "i",
      openai_api_key: "k",
    });
    const told: number[] = [];
    authListeners.add(() => told.push(1));
    authListeners.add(() => told.push(2));
    await signOut();
    expect(page.writes()).toEqual([
      ["auth_token", ""],
      ["auth_user_email", ""],
      ["auth_user_name", ""],
      ["auth_user_image", ""],
      ["openai_api_key", ""],
    ]);
    expect(told).toEqual([1, 2]);
  });

  it("stops at a failed store: later keys keep their values and nobody is told", async () => {
    page = settingsShell({ auth_token: "T", auth_user_email: "e", auth_user_name: "n", auth_user_image: "i" });
    page.failWrite("auth_user_name");
    const told = vi.fn();
    authListeners.add(told);
    await expect(signOut()).rejects.toEqual({ message: "disk full" });
    expect(page.store).toEqual({ auth_token: "", auth_user_email: "", auth_user_name: "n", auth_user_image: "i" });
    expect(told).not.toHaveBeenCalled();
  });
});

describe("avatars", () => {
  it.each([
    ["https://cdn.example/a.png", "https://cdn.example/a.png"],
    ["http://cdn.example/a.png", ""],
    ["javascript:alert(1)", ""],
    ["file:///etc/passwd", ""],
    ["", ""],
  ])("only a secure picture address is shown: %j", (url, shown) => {
    expect(avatarSource(url)).toBe(shown);
  });

  it.each([
    [{ name: "ana", email: "b@x", imageUrl: "" }, "A"],
    [{ name: "", email: "bo@x", imageUrl: "" }, "B"],
    [{ name: "", email: "", imageUrl: "" }, "?"],
    [{ name: "émile", email: "", imageUrl: "" }, "É"],
    [null, "?"],
  ])("the initial of %j is %s", (user, initial) => {
    expect(initialOf(user, "?")).toBe(initial);
  });
});
