// Day headings, times, proposed file names and the add-to-dictionary rules of the history list.
import { describe, expect, it } from "vitest";
import {
  applyRule,
  audioFileName,
  entryTime,
  groupByDay,
  parseStoredTime,
  replaceWord,
  selectedWord,
  shownText,
  hasAudio,
  type HistoryEntry,
} from "../../src/settings/history/historyModel";

const LABELS = { today: "Today", yesterday: "Yesterday", unknown: "Unknown date" };
const entry = (id: number, created_at: string, more: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  raw_text: `raw ${id}`,
  polished_text: null,
  audio_path: null,
  created_at,
  ...more,
});
// ICU puts a narrow no-break space before AM/PM
const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, " ");

describe("stored times", () => {
  it("reads created_at as UTC, whatever the machine's zone", () => {
    expect(parseStoredTime("2026-12-14 23:30:00")?.toISOString()).toBe("2026-12-14T23:30:00.000Z");
    expect(parseStoredTime("not a time")).toBeNull();
  });

  it.each([
    ["Asia/Tokyo", "en-US", "08:30 AM"],
    ["America/Los_Angeles", "en-US", "03:30 PM"],
    ["Asia/Tokyo", "de-DE", "08:30"],
    ["America/Los_Angeles", "de-DE", "15:30"],
  ])("shows 23:30 UTC in %s (%s) as %s", (timeZone, locale, shown) => {
    expect(plain(entryTime("2026-12-14 23:30:00", { timeZone, locale }))).toBe(shown);
  });
});

describe("day groups", () => {
  const now = new Date("2026-12-15T12:00:00Z");
  const entries = [
    entry(5, "2026-12-15 11:00:00"),
    entry(4, "2026-12-14 23:30:00"),
    entry(3, "2026-12-14 10:00:00"),
    entry(2, "2026-12-13 10:00:00"),
    entry(1, "2026-12-13 09:00:00"),
  ];
  const summary = (timeZone: string, locale: string) =>
    groupByDay(entries, { now, timeZone, locale }, LABELS).map((g) => [g.label, g.entries.map((e) => e.id)]);

  it("groups by the local calendar date, which an entry at 23:30 UTC can cross", () => {
    // Tokyo: 23:30 UTC is already the 15th there
    expect(summary("Asia/Tokyo", "de-DE")).toEqual([
      ["Today", [5, 4]],
      ["Yesterday", [3]],
      ["13.12.2026", [2, 1]],
    ]);
    // Los Angeles: it is the early morning of the 15th, so the 14th is yesterday
    expect(summary("America/Los_Angeles", "en-US")).toEqual([
      ["Today", [5]],
      ["Yesterday", [4, 3]],
      ["12/13/2026", [2, 1]],
    ]);
  });

  it("labels the same entries anew when the day turns or the locale changes", () => {
    const clock = { now, timeZone: "UTC", locale: "en-US" };
    expect(groupByDay(entries, clock, LABELS).map((g) => g.label)).toEqual(["Today", "Yesterday", "12/13/2026"]);
    const nextDay = { now: new Date("2026-12-16T08:00:00Z"), timeZone: "UTC", locale: "de-DE" };
    expect(groupByDay(entries, nextDay, LABELS).map((g) => g.label)).toEqual(["Yesterday", "14.12.2026", "13.12.2026"]);
  });

  it("takes yesterday by the calendar, also the day after a clock change", () => {
    // 00:30 on 9 March in New York; 24 hours earlier is still 7 March (23-hour day)
    const clock = { now: new Date("2026-03-09T04:30:00Z"), timeZone: "America/New_York", locale: "en-US" };
    const groups = groupByDay([entry(2, "2026-03-08 16:00:00"), entry(1, "2026-03-07 16:00:00")], clock, LABELS).map(
      (g) => g.label,
    );
    expect(groups).toEqual(["Yesterday", "3/7/2026"]);
  });

  it("puts entries of the same label in one group wherever they stand, first label first", () => {
    const mixed = [entry(3, "2026-12-15 10:00:00"), entry(2, "2026-12-10 10:00:00"), entry(1, "2026-12-15 09:00:00")];
    const groups = groupByDay(mixed, { now, timeZone: "UTC", locale: "en-US" }, LABELS);
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ["Today", [3, 1]],
      ["12/10/2026", [2]],
    ]);
  });

  it("keeps an entry whose time is no date at its place, under a heading of its own", () => {
    const clock = { now, timeZone: "UTC", locale: "en-US" };
    const rows = [
      entry(7, "2026-12-15 11:00:00"),
      entry(6, "not a date"),
      entry(5, "2026-12-15 10:00:00"),
      entry(4, "2026-12-14 10:00:00"),
      entry(3, ""),
      entry(2, "20"),
      entry(1, "2026-12-13 10:00:00"),
    ];
    const shown = (list: HistoryEntry[]) =>
      groupByDay(list, clock, LABELS).map((g) => [g.label, g.entries.map((e) => e.id)]);
    expect(shown(rows)).toEqual([
      ["Today", [7]],
      ["Unknown date", [6]],
      ["Today", [5]],
      ["Yesterday", [4]],
      ["Unknown date", [3, 2]],
      ["12/13/2026", [1]],
    ]);
    // Once the newest is deleted the undated entry leads, as it stood before the rest.
    expect(shown(rows.slice(1))).toEqual([
      ["Unknown date", [6]],
      ["Today", [5]],
      ["Yesterday", [4]],
      ["Unknown date", [3, 2]],
      ["12/13/2026", [1]],
    ]);
    const keys = groupByDay(rows, clock, LABELS).map((g) => g.key);
    expect(new Set(keys).size).toBe(keys.length);
  });
});

describe("shown text and audio", () => {
  it.each([
    [{ raw_text: "raw", polished_text: "Polished." }, "Polished."],
    [{ raw_text: "raw", polished_text: "" }, "raw"],
    [{ raw_text: "raw", polished_text: null }, "raw"],
  ])("%o shows %s", (fields, shown) => {
    expect(shownText(entry(1, "2026-12-15 10:00:00", fields))).toBe(shown);
  });

  it.each([
    [null, false],
    ["", false],
    ["1765700000000.opus", true],
  ])("audio_path %o has audio: %s", (audio_path, yes) => {
    expect(hasAudio(entry(1, "2026-12-15 10:00:00", { audio_path }))).toBe(yes);
  });
});

describe("proposed file name of a recording", () => {
  it.each([
    ["2026-12-14 08:05:09", "murmelix-2026-12-14-08-05-09.opus"],
    ["2026-01-02 23:59:00", "murmelix-2026-01-02-23-59-00.opus"],
    ["2026-01-02\t23:59", "murmelix-2026-01-02-23-59.opus"],
  ])("%s gives %s", (createdAt, name) => {
    expect(audioFileName(createdAt)).toBe(name);
  });
});

describe("add to dictionary", () => {
  const text = "我们来论色一下，论色很重要";
  it.each([
    ["  论色 ", "论色"],
    ["论色一下，论色很重要", "论色一下，论色很重要"],
    ["x".repeat(20), null], // not in the text
    ["", null],
    ["   ", null],
    ["重要 raw 2", null], // across two rows
  ])("selection %j picks %j", (selection, word) => {
    expect(selectedWord(selection, text)).toBe(word);
  });

  it("takes at most 20 UTF-16 code units", () => {
    const long = "a".repeat(21);
    expect(selectedWord("a".repeat(20), long)).toBe("a".repeat(20));
    expect(selectedWord(long, long)).toBeNull();
    // an emoji counts as two
    expect(selectedWord("😀".repeat(10), "😀".repeat(11))).toBe("😀".repeat(10));
    expect(selectedWord("😀".repeat(10) + "a", "😀".repeat(10) + "a")).toBeNull();
  });

  it.each([
    ["论色论色", "论色", "润色", "润色润色"],
    ["aaa", "aa", "b", "ba"], // non-overlapping, left to right
    ["Word word", "word", "term", "Word term"], // case-sensitive
    ["a.b", ".", "$&", "a$&b"], // plain text, no pattern
    ["none here", "x", "y", "none here"],
  ])("%s with %s → %s gives %s", (input, word, replacement, out) => {
    expect(replaceWord(input, word, replacement)).toBe(out);
  });

  it("changes both texts and leaves an empty one alone", () => {
    const e = entry(1, "2026-12-15 10:00:00", { raw_text: "论色 论色", polished_text: "论色。" });
    expect(applyRule(e, "论色", "润色")).toEqual({ raw_text: "润色 润色", polished_text: "润色。" });
    expect(applyRule({ ...e, polished_text: null }, "论色", "润色")).toEqual({ raw_text: "润色 润色" });
    expect(applyRule({ ...e, polished_text: "" }, "论色", "润色")).toEqual({ raw_text: "润色 润色" });
  });
});
