// The first-run walk-through's steps and its stores. Every store failure is ignored: the
// walk-through shows no errors and always moves on.
import type { Settings } from "../shared/commands";
import { invoke } from "../shared/ipc";
import { enableLaunchAtLogin } from "./platform";
import { applyShortcut, type ShortcutRefusal } from "./shortcutRegistration";

export const ONBOARDING_STEPS = [
  "welcome",
  "login",
  "permissions",
  "mode",
  "hotkey",
  "input_language",
  "done",
] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export function nextStep(step: OnboardingStep): OnboardingStep {
  const at = ONBOARDING_STEPS.indexOf(step);
  return ONBOARDING_STEPS[Math.min(at + 1, ONBOARDING_STEPS.length - 1)];
}

export const SIGNED_IN_ADVANCE_MS = 1000;

const store = (key: string, value: string) => invoke("set_setting", { key, value }).catch(() => {});

/** `permissions` "Next": the chosen device, awaited. */
export function storeAudioDevice(device: string): Promise<unknown> {
  return store("audio_device", device);
}

const SOURCES = ["asr_source", "polish_source"] as const;

/**
 * `mode` shown: both pipelines to the cloud, sent in order, not awaited. A source that already
 * holds a value is the user's own choice (the store seeds "cloud" at every start, so anything
 * else was set on purpose, e.g. "local") and is kept; an unreadable map writes nothing.
 */
export async function storeCloudModes(): Promise<void> {
  let settings: Settings;
  try {
    settings = await invoke("get_settings");
  } catch {
    return;
  }
  for (const key of SOURCES) {
    const stored = settings?.[key];
    if (typeof stored !== "string" || stored === "") void store(key, "cloud");
  }
}

/**
 * A captured dictation shortcut: registered, then stored once the core took it (the store not
 * awaited). Answers the core's refusal text, nothing stored then, or null when it is in force.
 */
export function storeDictationHotkey(accelerator: string): Promise<ShortcutRefusal | null> {
  return applyShortcut("hotkey", accelerator, store);
}

/** The stored dictation shortcut, or the default when none or unreadable. */
export async function storedHotkey(fallback: string): Promise<string> {
  try {
    const settings = await invoke("get_settings");
    const hotkey = settings?.hotkey;
    return typeof hotkey === "string" && hotkey !== "" ? hotkey : fallback;
  } catch {
    return fallback;
  }
}

export function storeVoiceLanguage(code: string): Promise<unknown> {
  return store("language", code);
}

/** "Start Using Murmelix": done flag, launch at login, its flag, then the main view. */
export async function finishOnboarding(onComplete: () => void): Promise<void> {
  await store("onboarding_complete", "true");
  await enableLaunchAtLogin();
  await store("autostart_initialized", "true");
  onComplete();
}
