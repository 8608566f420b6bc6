// Every language the pages offer is written in its own script, and the web view draws a box for
// a character no font on the machine has: each character of each label must be in some font that
// fontconfig (which the web view falls back through) knows.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { ALL_TARGETS, POPULAR_TARGETS } from "../src/recorder/targets";
import { INTERFACE_LANGUAGES, POPULAR_VOICE_LANGUAGES, VOICE_LANGUAGES } from "../src/settings/languages";

/** Those of the given code points that no installed font has a glyph for. */
function uncovered(points: Set<number>): Set<number> {
  const left = new Set(points);
  const out = execFileSync("fc-list", ["--format", "%{charset}\\n"], { encoding: "utf8" });
  for (const part of out.split(/\s+/)) {
    if (part === "") continue;
    const [from, to = from] = part.split("-").map((h) => parseInt(h, 16));
    for (const cp of left) if (from <= cp && cp <= to) left.delete(cp);
  }
  return left;
}

// Spaces and invisible joiners are not drawn.
const UNDRAWN = /[\s\p{Cf}]/u;

const LISTS: [string, readonly { label: string }[]][] = [
  ["interface languages", INTERFACE_LANGUAGES],
  ["popular voice languages", POPULAR_VOICE_LANGUAGES],
  ["voice languages", VOICE_LANGUAGES],
  ["popular translation targets", POPULAR_TARGETS],
  ["translation targets", ALL_TARGETS],
];

describe("the language lists", () => {
  it("are drawn with a real glyph for every character once scripts/setup has run", () => {
    const drawn = (label: string) => [...label].filter((ch) => !UNDRAWN.test(ch)).map((ch) => ch.codePointAt(0)!);
    const lacking = uncovered(new Set(LISTS.flatMap(([, entries]) => entries.flatMap((e) => drawn(e.label)))));
    const missing: string[] = [];
    for (const [list, entries] of LISTS) {
      for (const { label } of entries) {
        const points = [...new Set(drawn(label).filter((cp) => lacking.has(cp)))];
        if (points.length > 0) {
          const names = points.map((cp) => `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`);
          missing.push(`${list}: "${label}" lacks ${names.join(" ")}`);
        }
      }
    }
    expect(missing, "no installed font has these characters: run scripts/setup").toEqual([]);
  });
});
