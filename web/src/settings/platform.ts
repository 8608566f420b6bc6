import { autostart } from "../shared/ipc";
// The page counts the platform as Mac when the web view's user agent says so; it only decides
// where the window buttons sit and how shortcuts are written.
export function isMac(): boolean {
  return typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");
}

export function useIsMac(): boolean {
  return isMac();
}

/** Switches launch at login on; a refusal is only noted in the console. */
export async function enableLaunchAtLogin(): Promise<void> {
  try {
    await autostart.enable();
  } catch (e) {
    console.error("autostart enable failed:", e);
  }
}
