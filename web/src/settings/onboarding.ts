// The first-run walk-through's steps and its stores. Every store failure is ignored: the
// walk-through shows no errors and always moves on.
import { invoke } from "../shared/ipc";
import { enableLaunchAtLogin } from "./platform";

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

/** `mode` shown: both pipelines to the cloud, sent in order, not awaited. */
export function storeCloudModes(): void {
  void store("asr_source", "cloud");
  void store("polish_source", "cloud");
}

/** A captured dictation shortcut: stored, then registered, neither awaited. */
export function storeDictationHotkey(accelerator: string): void {
  void store("hotkey", accelerator);
  void invoke("update_hotkey", { newHotkey: accelerator }).catch(() => {});
}

/** The stored dictation shortcut, or the default when none or unreadable. */
export async function storedHotkey(fallback: string): Promise<string> {
  try {
    const settings = await invoke<Record<string, unknown>>("get_settings");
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
