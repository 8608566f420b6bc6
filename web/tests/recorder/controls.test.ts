import { describe, expect, it, vi } from "vitest";
import { t } from "../../src/shared/i18n";
import {
  barHeight,
  BAR_STEP_MS,
  barStyle,
  errorLine,
  fillStyle,
  expectedProcessingMs,
  HeightControl,
  presetMenuItemStyle,
  presetTooltipKey,
  processingSteps,
  pushLevel,
  emptyLevels,
  storedTarget,
  wantedHeight,
} from "../../src/recorder/controls";
import { ALL_TARGETS, filterTargets, POPULAR_TARGETS, shortCode } from "../../src/recorder/targets";

describe("translation targets", () => {
  it("lists 12 popular and 99 other targets, seven of them without an own name", () => {
    expect(POPULAR_TARGETS.map((l) => l.value)).toEqual([
      "English",
      "简体中文",
      "繁体中文",
      "日本語",
      "한국어",
      "Español",
      "Français",
      "Deutsch",
      "Português",
      "Tiếng Việt",
      "हिन्दी",
      "العربية",
    ]);
    expect(POPULAR_TARGETS.every((l) => l.label === l.value)).toBe(true);
    expect(ALL_TARGETS).toHaveLength(99);
    expect(ALL_TARGETS.filter((l) => l.label === l.value).map((l) => l.value)).toEqual([
      "Afrikaans",
      "Hausa",
      "Lingala",
      "Malagasy",
      "Nynorsk",
      "Occitan",
      "Tagalog",
    ]);
    expect(ALL_TARGETS.map((l) => l.value)).not.toContain("English");
    expect(ALL_TARGETS.find((l) => l.value === "Chinese Traditional")!.label).toBe("Chinese Traditional / 繁体中文");
    const values = ALL_TARGETS.map((l) => l.value);
    expect([...values].sort((a, b) => (a < b ? -1 : 1))).toEqual(values);
  });

  it.each([
    ["English", "EN"],
    ["简体中文", "中"],
    ["繁体中文", "繁"],
    ["日本語", "日"],
    ["한국어", "한"],
    ["Español", "ES"],
    ["Français", "FR"],
    ["Deutsch", "DE"],
    ["Português", "PT"],
    ["Tiếng Việt", "VI"],
    ["हिन्दी", "HI"],
    ["العربية", "AR"],
    ["Cantonese", "粤"],
    ["German", "GE"],
    ["Japanese", "JA"],
    ["x", "X"],
  ])("badge of %s is %s", (value, code) => {
    expect(shortCode(value)).toBe(code);
  });

  it.each([
    ["", 12, 99],
    ["   ", 12, 99],
  ])("an empty query %j shows both full lists", (q, popular, all) => {
    const got = filterTargets(q);
    expect([got.popular.length, got.all.length]).toEqual([popular, all]);
  });

  it.each([
    [" Deutsch ", ["Deutsch"], ["German"]],
    ["english", ["English"], []],
    ["繁体", ["繁体中文"], ["Chinese Traditional"]],
    ["NORSK", [], ["Norwegian", "Nynorsk"]],
    ["中文", ["简体中文", "繁体中文"], ["Chinese Simplified", "Chinese Traditional"]],
    ["zzz", [], []],
  ])("query %j", (q, popular, all) => {
    const got = filterTargets(q);
    expect(got.popular.map((l) => l.value)).toEqual(popular);
    expect(got.all.map((l) => l.value).sort()).toEqual(all);
  });
});

describe("meter, progress and heights", () => {
  it.each([
    [0, 2],
    [0.05, 15],
    [1 / 15, 20],
    [0.5, 20],
    [1, 20],
    [0.001, 2],
  ])("level %f gives a %f px bar", (level, px) => {
    expect(barHeight(level)).toBeCloseTo(px, 9);
  });

  it("keeps the 20 newest levels, oldest first", () => {
    let levels = emptyLevels();
    for (let i = 1; i <= 25; i++) levels = pushLevel(levels, i);
    expect(levels).toEqual(Array.from({ length: 20 }, (_, i) => i + 6));
  });

  it.each([
    [0, 1000],
    [3, 1000],
    [4.99, 1000],
    [5, 2000],
    [10, 2000],
    [20, 2000],
    [20.01, 5000],
    [21, 5000],
  ])("a %f s recording is expected to take %i ms", (secs, ms) => {
    expect(expectedProcessingMs(secs)).toBe(ms);
  });

  it.each([1000, 2000, 5000])(
    "fills the bar in a few steps a second to 80 %% by the expected %i ms, then to 95 %% within 5 s more",
    (expected) => {
      const steps = processingSteps(expected);
      expect(steps[0]).toEqual({ atMs: 0, widthPct: 0 });
      const at80 = steps.find((s) => s.widthPct === 80)!;
      expect(at80.atMs).toBeGreaterThan(expected - BAR_STEP_MS * 2);
      expect(at80.atMs).toBeLessThanOrEqual(expected);
      expect(steps.at(-1)!.widthPct).toBe(95);
      expect(steps.at(-1)!.atMs).toBeLessThanOrEqual(expected + 5000);
      for (const [prev, next] of steps.slice(1).map((s, i) => [steps[i], s])) {
        expect(next.atMs - prev.atMs).toBeGreaterThanOrEqual(BAR_STEP_MS);
        expect(next.widthPct).toBeGreaterThan(prev.widthPct);
        expect(Number.isInteger(next.widthPct)).toBe(true);
      }
      // eased: it moves fastest in the middle of the way to 80 %
      expect(steps.find((s) => s.atMs >= expected / 2)!.widthPct).toBeGreaterThan(40);
    },
  );

  it("sends a window height only when it changes", () => {
    const sent = vi.fn();
    const heights = new HeightControl(sent);
    for (const [picker, menu] of [
      [false, false],
      [false, true],
      [false, true],
      [true, true],
      [true, false],
      [false, false],
      [false, false],
    ]) {
      heights.want(wantedHeight(picker, menu));
    }
    expect(sent.mock.calls.map((c) => c[0])).toEqual([150, 400, 80]);
  });

  it("animates the other presets in with a spring and out in reverse order", () => {
    expect(presetMenuItemStyle(1, 3, true)).toMatchObject({
      opacity: 1,
      transform: "translateY(0) scale(1)",
      pointerEvents: "auto",
    });
    expect(presetMenuItemStyle(1, 3, true).transition).toBe(
      "transform 300ms cubic-bezier(0.34, 1.56, 0.64, 1) 40ms, opacity 300ms cubic-bezier(0.34, 1.56, 0.64, 1) 40ms",
    );
    expect(presetMenuItemStyle(0, 3, false)).toMatchObject({
      opacity: 0,
      transform: "translateY(10px) scale(0.3)",
      pointerEvents: "none",
    });
    expect(presetMenuItemStyle(0, 3, false).transition).toBe(
      "transform 180ms cubic-bezier(0.55, 0, 1, 0.45) 50ms, opacity 180ms cubic-bezier(0.55, 0, 1, 0.45) 50ms",
    );
  });

  it.each([
    [{ translation_target: "Deutsch" }, "Deutsch"],
    [{ translation_target: "none" }, null],
    [{ translation_target: "" }, null],
    [{}, null],
    [null, null],
    [{ translation_target: 3 }, null],
  ])("stored target of %j is %j", (settings, want) => {
    expect(storedTarget(settings)).toBe(want);
  });

  it("names the tooltip of each preset", () => {
    expect([presetTooltipKey("refined"), presetTooltipKey("faithful"), presetTooltipKey("other")]).toEqual([
      "preset.smart",
      "preset.original",
      "preset.original",
    ]);
  });
});

describe("what the overlay draws", () => {
  it("scales the meter's bars and slides the progress fill instead of laying them out again", () => {
    expect([0, 0.05, 1].map((v) => barStyle(v).transform)).toEqual(["scaleY(0.1)", "scaleY(0.75)", "scaleY(1)"]);
    expect([0, 80, 100].map(fillStyle)).toEqual([
      { transform: "translateX(-100%)" },
      { transform: "translateX(-20%)" },
      { transform: "translateX(0%)" },
    ]);
  });

  it.each([
    [{ kind: "asr_failed" }, "Transcription failed — check connection"],
    [{ kind: "asr_failed", kept: true }, "Transcription failed — recording kept in History to retry"],
    [{ kind: "asr_failed", kept: false }, "Transcription failed — not saved to History"],
    [{ kind: "auth_failed" }, "Transcription failed — please sign in again"],
    [{ kind: "auth_failed", kept: true }, "Please sign in again — recording kept in History to retry"],
    [{ kind: "not_saved" }, "Pasted, but not saved to History"],
    [{ kind: "not_pasted", kept: true }, "Not pasted — the text is in History"],
    [{ kind: "not_pasted", kept: false }, "Not pasted, and not saved to History"],
    [{ kind: "x11_only" }, "Wayland session — shortcuts and paste reach only X11 apps"],
    [
      { kind: "start_failed", reason: "No model loaded. Please load a model first or switch to cloud mode." },
      "No speech model loaded — load a model or switch to cloud mode",
    ],
    [{ kind: "start_failed", reason: "Already recording" }, "Can't start recording: Already recording"],
    [{ kind: "start_failed", reason: "" }, "Something went wrong"],
    [{ kind: "model_crashed" }, "Something went wrong"],
    [null, "Something went wrong"],
  ])("the error line for %j reads %j", (error, line) => {
    expect(errorLine(error, t)).toBe(line);
  });
});
