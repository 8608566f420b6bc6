// The settings page's own requests to the web service. They go straight from the web view, not
// through the core; the bearer token is read afresh from the settings before each one.
/// <reference types="vite/client" />
import { invoke } from "../shared/ipc";

const DEFAULT_SERVICE_BASE_URL = "https://api.murmelix.app";

/**
 * The service's base address, fixed at build time (VITE_SERVICE_BASE_URL); paths are appended
 * as they are. Read at each request so tests can point it at a loopback service.
 */
export function serviceBaseUrl(): string {
  const configured = import.meta.env.VITE_SERVICE_BASE_URL;
  return typeof configured === "string" && configured !== "" ? configured : DEFAULT_SERVICE_BASE_URL;
}

export const SERVICE_BASE_URL: string = serviceBaseUrl();

export type VocabularyId = number | string;
export interface Replacement {
  id: VocabularyId;
  from: string;
  to: string;
}
export interface Term {
  id: VocabularyId;
  word: string;
}
export interface VocabularyList {
  replacements: Replacement[];
  terms: Term[];
}

export interface TokenReply {
  status?: unknown;
  token?: unknown;
  email?: unknown;
  name?: unknown;
  image_url?: unknown;
}

const SIGN_IN_NEEDED = "Please sign in to use the dictionary.";

/** The stored bearer token, or null when signed out. Fails with the error of `get_settings`. */
export async function getAuthToken(): Promise<string | null> {
  const settings = await invoke("get_settings");
  const token = settings?.auth_token;
  return typeof token === "string" && token !== "" ? token : null;
}

function bearer(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

function ok(status: number): boolean {
  return status >= 200 && status < 300;
}

/** The address of the browser sign-in page for one attempt. */
export function signInPageUrl(sessionId: string): string {
  return `${serviceBaseUrl()}/auth/signin?session_id=${sessionId}`;
}

/** How long one token poll may take before it counts as failed: a service that never answers. */
export const POLL_TIMEOUT_MS = 8000;

/**
 * One token poll: the service's answer, or null when the service could not be reached or failed
 * (no answer in time, a server error status, or a body that is not a JSON object). Any other
 * answer is judged by its members, whatever its status code.
 */
export async function pollToken(sessionId: string): Promise<TokenReply | null> {
  try {
    const res = await fetch(`${serviceBaseUrl()}/auth/token?session_id=${sessionId}`, {
      signal: AbortSignal.timeout(POLL_TIMEOUT_MS),
    });
    if (res.status >= 500) {
      void res.body?.cancel().catch(() => {});
      return null;
    }
    const body: unknown = await res.json();
    return body !== null && typeof body === "object" && !Array.isArray(body) ? (body as TokenReply) : null;
  } catch {
    return null;
  }
}

export function isPromptKey(key: string): boolean {
  return key.startsWith("prompt_") || key === "prompts_version";
}

// Ordinary preferences the service may preset at sign-in. The sign-in state, the core's service
// address and the first-run flags stay out of reach: a reply must not redirect the bearer token.
export const SERVICE_SETTING_KEYS: ReadonlySet<string> = new Set([
  "hotkey",
  "paste_hotkey",
  "language",
  "interface_language",
  "audio_device",
  "asr_source",
  "polish_source",
  "auto_polish",
  "history_retention",
]);

/**
 * The user status after a successful poll: clears the old key, then applies the reply's
 * configuration member by member. Never fails; a member that fails is warned about and skipped.
 */
export async function applyUserStatus(token: string): Promise<void> {
  let config: unknown;
  try {
    const res = await fetch(`${serviceBaseUrl()}/api/v1/user/status`, { headers: bearer(token) });
    const body: unknown = await res.json();
    await invoke("set_setting", { key: "openai_api_key", value: "" });
    config = body !== null && typeof body === "object" ? (body as { config?: unknown }).config : undefined;
  } catch {
    return;
  }
  if (config === null || typeof config !== "object" || Array.isArray(config)) return;
  for (const [key, value] of Object.entries(config)) {
    if (typeof value !== "string") continue;
    try {
      if (isPromptKey(key)) await invoke("write_prompt_file", { key, content: value });
      else if (SERVICE_SETTING_KEYS.has(key)) await invoke("set_setting", { key, value });
      else throw new Error("not a setting the service may change");
    } catch (e) {
      console.warn(`Failed to apply config key ${key}:`, e);
    }
  }
}

/** The start-up sync of the prompt files; writes no settings, never fails. */
export async function syncServiceConfig(): Promise<void> {
  try {
    const token = await getAuthToken();
    if (!token) return;
    const res = await fetch(`${serviceBaseUrl()}/api/v1/config`, { headers: bearer(token) });
    if (!ok(res.status)) return;
    const body: unknown = await res.json();
    if (body === null || typeof body !== "object" || Array.isArray(body)) return;
    for (const [key, value] of Object.entries(body)) {
      if (typeof value !== "string" || !isPromptKey(key)) continue;
      await invoke("write_prompt_file", { key, content: value }).catch(() => {});
    }
  } catch {
    // The next start tries again.
  }
}

export async function fetchVocabulary(): Promise<VocabularyList> {
  const token = await getAuthToken();
  if (!token) return { replacements: [], terms: [] };
  const res = await fetch(`${serviceBaseUrl()}/api/v1/vocab`, { headers: bearer(token) });
  if (!ok(res.status)) throw new Error(`Failed to load dictionary (${res.status})`);
  return (await res.json()) as VocabularyList;
}

type VocabularyItem = { kind: "replacement"; from: string; to: string } | { kind: "term"; from: string };

export async function addVocabularyItem(item: VocabularyItem): Promise<{ id: VocabularyId }> {
  const token = await getAuthToken();
  if (!token) throw new Error(SIGN_IN_NEEDED);
  const res = await fetch(`${serviceBaseUrl()}/api/v1/vocab`, {
    method: "POST",
    headers: { ...bearer(token), "Content-Type": "application/json" },
    body: JSON.stringify(item),
  });
  if (!ok(res.status)) {
    const body: unknown = await res.json().catch(() => ({}));
    const error = body !== null && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
    throw new Error(typeof error === "string" && error !== "" ? error : `Add failed (${res.status})`);
  }
  const body = (await res.json()) as { id: VocabularyId };
  return { id: body?.id };
}

export async function addReplacement(from: string, to: string): Promise<Replacement> {
  const { id } = await addVocabularyItem({ kind: "replacement", from, to });
  return { id, from, to };
}

export async function addTerm(word: string): Promise<Term> {
  const { id } = await addVocabularyItem({ kind: "term", from: word });
  return { id, word };
}

export async function deleteVocabularyItem(id: VocabularyId): Promise<void> {
  const token = await getAuthToken();
  if (!token) throw new Error(SIGN_IN_NEEDED);
  const res = await fetch(`${serviceBaseUrl()}/api/v1/vocab/${encodeURIComponent(String(id))}`, {
    method: "DELETE",
    headers: bearer(token),
  });
  if (!ok(res.status)) throw new Error(`Delete failed (${res.status})`);
}
