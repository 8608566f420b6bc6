import { expect, it } from "vitest";
import { advance, useHarness } from "./harness";

const harness = useHarness();

it("times the history save until the core has answered it, stored or not", async () => {
  const h = harness();
  for (const [ms, stored] of [
    [500, true],
    [320, false],
  ] as const) {
    h.shell.handle("save_history", async () => {
      await new Promise((r) => setTimeout(r, ms));
      if (!stored) throw { message: "database is locked" };
      return 1;
    });
    await h.toTranscribing();
    await h.result({ text: "hello", raw_text: "hello", needs_polish: false });
    await advance(5000);
    expect(h.logs.filter((l) => l.startsWith("[perf] History save"))).toEqual([`[perf] History save: ${ms}ms`]);
    h.logs.length = 0;
  }
});
