// Browser sign-in against the stand-in service, with the poll timer under test control.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createServer } from "node:net";
import {
  authListeners,
  avatarSource,
  createSignIn,
  FAILURES_SHOWN,
  initialOf,
  newSessionId,
  POLL_LIMIT,
  readProfile,
  signOut,
  type SignInProblem,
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
  const problems: (SignInProblem | null)[] = [];
  const unopened: (string | null)[] = [];
  const signIn = createSignIn(
    (p) => states.push(p),
    (url) => unopened.push(url),
    (p) => problems.push(p),
  );
  const callback = vi.fn();
  return { signIn, states, problems, unopened, callback };
}

/** A loopback address where nothing listens: a service out of reach. */
async function closedPortUrl(): Promise<string> {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as { port: number };
  await new Promise((ok) => server.close(ok));
  return `http://127.0.0.1:${port}`;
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

  it("stops on expiry, says that the wait ran out, and stores nothing", async () => {
    await standIn.current.script("/auth/token", [{ body: { status: "pending" } }, { body: { status: "expired" } }]);
    const { signIn, states, problems, callback } = attempt();
    await signIn.start(callback);
    await tick();
    await until(() => expect(problems).toEqual([null, null]));
    await tick();
    await until(() => expect(states).toEqual([true, false]));
    expect(problems).toEqual([null, null, "ran_out"]);
    await tick(2);
    expect(await polls()).toHaveLength(2);
    expect(page.writes()).toEqual([]);
    expect(callback).not.toHaveBeenCalled();
  });

  it(`gives up at tick ${POLL_LIMIT + 1}, which sends no poll`, async () => {
    await standIn.current.script("/auth/token", [{ body: { status: "pending" }, repeat: -1 }]);
    const { signIn, states, problems } = attempt();
    await signIn.start();
    // One interval at a time, each poll answered before the next: 150 polls fired in one go
    // could be refused or time out under load, and a lost poll would never be counted.
    for (let n = 1; n <= POLL_LIMIT; n++) {
      await tick();
      await until(async () => expect(await polls()).toHaveLength(n));
    }
    expect(states).toEqual([true]);
    expect(problems.every((p) => p === null)).toBe(true);
    await tick();
    expect(states).toEqual([true, false]);
    expect(problems.at(-1)).toBe("ran_out");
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

describe("a service out of reach", () => {
  // Drives one attempt through the replies, one poll at a time, and gives what the user was told
  // after each (the start's null left out).
  async function toldAfterEach(replies: object[]) {
    await standIn.current.script("/auth/token", [...replies, { body: { status: "pending" }, repeat: -1 }]);
    const { signIn, states, problems } = attempt();
    await signIn.start();
    for (let n = 1; n <= replies.length; n++) {
      await tick();
      await until(() => expect(problems.length, `poll ${n} judged`).toBeGreaterThan(n));
    }
    signIn.dispose();
    return { told: problems.slice(1), states };
  }

  const drop = { drop: true };
  const pending = { body: { status: "pending" } };
  it.each([
    ["a failure at the first poll shows at once", [drop, pending, drop], ["unreachable", null, null]],
    [
      `once the service has answered, ${FAILURES_SHOWN} failures in a row`,
      [pending, drop, drop, drop, drop, pending],
      [null, null, null, "unreachable", "unreachable", null],
    ],
    [
      "an answer between failures starts the count again",
      [pending, drop, drop, pending, drop, drop],
      Array(6).fill(null),
    ],
    [
      "a server error, a body that is no JSON object, and no sign-in answer at all count as failures",
      [
        { status: 503, body: { status: "pending" } },
        { status: 500, body: "busy" },
        { body: "<html>captive portal</html>" },
        { body: [1, 2] },
      ],
      Array(4).fill("unreachable"),
    ],
    [
      "any other answer of the service is a sign-in not done yet",
      [{ status: 404, body: { error: "no such session yet" } }, { status: 429, body: {} }, { body: { status: "x" } }],
      [null, null, null],
    ],
  ])("%s", async (_, replies, told) => {
    const result = await toldAfterEach(replies);
    expect(result.told).toEqual(told);
    expect(result.states).toEqual([true]);
  });

  it("a service that went away is named, can be waited out, and the sign-in then completes", async () => {
    const baseUrl = standIn.current.baseUrl;
    vi.stubEnv("VITE_SERVICE_BASE_URL", await closedPortUrl());
    try {
      const { signIn, states, problems, callback } = attempt();
      await signIn.start(callback);
      await tick();
      await until(() => expect(problems).toEqual([null, "unreachable"]));
      expect(states).toEqual([true]);
      // The service is back (the stand-in's answer is a token).
      vi.stubEnv("VITE_SERVICE_BASE_URL", baseUrl);
      await tick();
      await until(() => expect(callback).toHaveBeenCalledOnce());
      expect(problems).toEqual([null, "unreachable", null]);
      expect(states).toEqual([true, false]);
      expect(page.store.auth_token).toBe("standin-token");
    } finally {
      vi.stubEnv("VITE_SERVICE_BASE_URL", baseUrl);
    }
  });

  it("a poll the service never answers counts as failed after its time", { timeout: 40_000 }, async () => {
    await standIn.current.script("/auth/token", [{ delay_ms: 60_000 }]);
    const { signIn, problems } = attempt();
    await signIn.start();
    await tick();
    await until(() => expect(problems).toEqual([null, "unreachable"]), 30_000);
    signIn.dispose();
  });

  it("a cancelled wait polls no more and tells nothing; the next attempt starts afresh", async () => {
    await standIn.current.script("/auth/token", [drop, { body: { status: "ok", token: "T-2" } }]);
    const { signIn, states, problems, callback } = attempt();
    await signIn.start(callback);
    await tick();
    await until(() => expect(problems).toEqual([null, "unreachable"]));
    signIn.cancel();
    expect(states).toEqual([true, false]);
    expect(problems).toEqual([null, "unreachable", null]);
    await tick(3);
    expect(await polls()).toHaveLength(1);

    await signIn.start(callback);
    expect(states).toEqual([true, false, true]);
    await tick();
    await until(() => expect(callback).toHaveBeenCalledOnce());
    const [first, second] = (await polls()).map((r: any) => r.query.session_id);
    expect(second).not.toBe(first);
    expect(page.store.auth_token).toBe("T-2");
  });

  it("without a browser, the service out of reach is named too, and the address goes once the wait runs out", async () => {
    page.shell.refuse("plugin:opener|open_url", "no browser");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await standIn.current.script("/auth/token", [drop, { body: { status: "expired" } }]);
    const { signIn, states, problems, unopened } = attempt();
    await signIn.start();
    expect(unopened).toHaveLength(1);
    await tick();
    await until(() => expect(problems).toEqual([null, "unreachable"]));
    await tick();
    await until(() => expect(problems).toEqual([null, "unreachable", "ran_out"]));
    expect(unopened).toEqual([unopened[0], null]);
    expect(states).toEqual([false, false]);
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
