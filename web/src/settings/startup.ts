// What the settings page does once per program run when it loads: first-run check, launch at
// login once, the local models when both are present, then the main view and the prompt sync.
import type { ModelInfo } from "../shared/commands";
import { invoke } from "../shared/ipc";
import { enableLaunchAtLogin } from "./platform";
import { syncServiceConfig } from "./api";

export type View = "loading" | "onboarding" | "main";

/** Runs the sequence; `show` gets the view to switch to. A failed read leaves the loading screen. */
export async function runStartup(show: (view: View) => void): Promise<void> {
  const settings = await invoke("get_settings");
  if (settings?.onboarding_complete !== "true") {
    show("onboarding");
    return;
  }
  if (settings.autostart_initialized !== "true") {
    await enableLaunchAtLogin();
    await invoke("set_setting", { key: "autostart_initialized", value: "true" }).catch(() => {});
  }
  const models = await invoke("get_available_models");
  if (Array.isArray(models) && models.length >= 2 && models.every((m) => m.status === "ready")) {
    await loadModels(models);
  }
  show("main");
  void syncServiceConfig();
}

async function loadModels(models: ModelInfo[]): Promise<void> {
  const speech = models.find((m) => Array.isArray(m.languages) && m.languages.length > 0);
  if (speech) {
    try {
      await invoke("load_asr_model", { modelType: speech.id });
    } catch {
      return;
    }
  }
  await invoke("load_polish_model").catch(() => {});
}
