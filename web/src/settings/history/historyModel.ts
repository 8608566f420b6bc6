// Plain rules of the history list: what an entry shows, its day group and time, the proposed
// file name of its recording, and the add-to-dictionary selection and replacement.
import type { HistoryEntry } from "../../shared/commands";

export type { HistoryEntry };

export const HISTORY_PAGE_SIZE = 30;

export const RETENTION_CHOICES = ["forever", "90days", "30days", "7days"] as const;
export type Retention = (typeof RETENTION_CHOICES)[number];

export function isRetention(value: unknown): value is Retention {
  return typeof value === "string" && (RETENTION_CHOICES as readonly string[]).includes(value);
}

/** The polished text when there is one, else the raw text. */
export function shownText(entry: HistoryEntry): string {
  return entry.polished_text ? entry.polished_text : (entry.raw_text ?? "");
}

export function hasAudio(entry: HistoryEntry): entry is HistoryEntry & { audio_path: string } {
  return typeof entry.audio_path === "string" && entry.audio_path !== "";
}

/**
 * A dictation kept without its text: the transcription failed, the recording was archived, and
 * a retry can still give it its text.
 */
export function awaitsTranscription(entry: HistoryEntry): boolean {
  return shownText(entry) === "" && hasAudio(entry);
}

const STORED_TIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?Z?$/;

/**
 * Reads `created_at` as UTC. Browsers read the bare "YYYY-MM-DD HH:MM:SS" form as local time,
 * so the fields are taken apart here instead of handing the text to Date.
 */
export function parseStoredTime(text: string): Date | null {
  const m = STORED_TIME.exec(text ?? "");
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  return Number.isNaN(ms) ? null : new Date(ms);
}

/** Time zone and locale the labels are drawn in; undefined means the web view's own. */
export interface Clock {
  now: Date;
  locale?: string;
  timeZone?: string;
}

interface CalendarDate {
  y: number;
  m: number;
  d: number;
}

// Making a formatter costs far more than using one, and a long list formats every row at every
// redraw: one formatter per locale, zone and form, kept for the page's life.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify([locale ?? null, options]);
  let made = formatters.get(key);
  if (!made) {
    made = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, made);
  }
  return made;
}

function calendarDate(at: Date, timeZone?: string): CalendarDate {
  const parts = formatter("en-US", {
    timeZone,
    year: "numeric",
    month: "numeric",
    day: "numeric",
  }).formatToParts(at);
  const num = (type: string) => Number(parts.find((p) => p.type === type)?.value);
  return { y: num("year"), m: num("month"), d: num("day") };
}

const sameDate = (a: CalendarDate, b: CalendarDate) => a.y === b.y && a.m === b.m && a.d === b.d;

/** The calendar day before `date`, by the calendar (a day-light saving day has 23 or 25 hours). */
function dayBefore({ y, m, d }: CalendarDate): CalendarDate {
  const prev = new Date(Date.UTC(y, m - 1, d - 1));
  return { y: prev.getUTCFullYear(), m: prev.getUTCMonth() + 1, d: prev.getUTCDate() };
}

export interface DayLabels {
  today: string;
  yesterday: string;
  /** The heading of entries whose stored time is not a date. */
  unknown: string;
}

function labelOf(at: Date, date: CalendarDate, today: CalendarDate, clock: Clock, labels: DayLabels): string {
  if (sameDate(date, today)) return labels.today;
  if (sameDate(date, dayBefore(today))) return labels.yesterday;
  return formatter(clock.locale, { timeZone: clock.timeZone }).format(at);
}

interface EntryDay {
  timeZone: string | undefined;
  at: Date | null;
  date: CalendarDate | null;
}

// Every redraw of the list groups all loaded entries, and reading a calendar date costs microseconds:
// with hundreds of rows loaded that made each new page slower than the last. An entry's calendar
// date in a zone never changes (a patched entry is a new object), so it is read once per entry.
const entryDays = new WeakMap<HistoryEntry, EntryDay>();

function entryDay(entry: HistoryEntry, timeZone: string | undefined): EntryDay {
  let day = entryDays.get(entry);
  if (!day || day.timeZone !== timeZone) {
    const at = parseStoredTime(entry.created_at);
    day = { timeZone, at, date: at && calendarDate(at, timeZone) };
    entryDays.set(entry, day);
  }
  return day;
}

/** Hour and minute of a stored time in local time, two digits each, in the locale's form. */
export function entryTime(createdAt: string, clock: Omit<Clock, "now">): string {
  const at = parseStoredTime(createdAt);
  if (!at) return "";
  return formatter(clock.locale, {
    timeZone: clock.timeZone,
    hour: "2-digit",
    minute: "2-digit",
  }).format(at);
}

export interface DayGroup {
  /** Names the group among the list's groups: a label can head more than one. */
  key: string;
  label: string;
  entries: HistoryEntry[];
}

/**
 * Entries under their day headings: groups in order of first appearance, load order inside.
 * An entry whose stored time is not a date has no day to join; it stays at its place in the
 * list, under a heading of its own shared with the undated entries right beside it, and the
 * days after it start their groups anew, so deleting or loading other entries never moves it.
 */
export function groupByDay(entries: HistoryEntry[], clock: Clock, labels: DayLabels): DayGroup[] {
  const groups: DayGroup[] = [];
  const headed = new Map<string, number>();
  const open = (label: string): DayGroup => {
    const n = headed.get(label) ?? 0;
    headed.set(label, n + 1);
    const group = { key: `${label}#${n}`, label, entries: [] };
    groups.push(group);
    return group;
  };
  // The day groups since the last undated entry, and the undated group the entry before went to.
  let days = new Map<string, DayGroup>();
  let undated: DayGroup | null = null;
  const today = calendarDate(clock.now, clock.timeZone);
  let last: { date: CalendarDate; label: string } | null = null;
  for (const entry of entries) {
    const { at, date } = entryDay(entry, clock.timeZone);
    if (!at || !date) {
      if (!undated) {
        undated = open(labels.unknown);
        days = new Map();
      }
      undated.entries.push(entry);
      continue;
    }
    undated = null;
    let label: string;
    if (last && sameDate(last.date, date)) label = last.label;
    else {
      label = labelOf(at, date, today, clock, labels);
      last = { date, label };
    }
    let group = days.get(label);
    if (!group) {
      group = open(label);
      days.set(label, group);
    }
    group.entries.push(entry);
  }
  return groups;
}

/** "murmelix-" + the stored time with colons and white space as "-" + ".opus". */
export function audioFileName(createdAt: string): string {
  return `murmelix-${(createdAt ?? "").replace(/[:\s]/g, "-")}.opus`;
}

export const MAX_SELECTED_WORD = 20;

/** The word a text selection picks for a replacement rule, or null when it doesn't qualify. */
export function selectedWord(selection: string, text: string): string | null {
  const word = selection.trim();
  if (word === "" || word.length > MAX_SELECTED_WORD || !text.includes(word)) return null;
  return word;
}

/** Every non-overlapping occurrence, left to right, as plain text. */
export function replaceWord(text: string, word: string, replacement: string): string {
  if (word === "") return text;
  return text.split(word).join(replacement);
}

/** The fields an added rule changes in the shown entry; empty texts are left alone. */
export function applyRule(entry: HistoryEntry, word: string, replacement: string): Partial<HistoryEntry> {
  const patch: Partial<HistoryEntry> = {};
  if (entry.raw_text) patch.raw_text = replaceWord(entry.raw_text, word, replacement);
  if (entry.polished_text) patch.polished_text = replaceWord(entry.polished_text, word, replacement);
  return patch;
}
