// Browser sign-in to the web service and the profile every view reads back from the settings.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Settings } from "../shared/commands";
import { invoke, openUrl } from "../shared/ipc";
import { applyUserStatus, pollToken, signInPageUrl } from "./api";

export const POLL_INTERVAL_MS = 2000;
export const POLL_LIMIT = 150;

export interface AuthUser {
  email: string;
  name: string;
  imageUrl: string;
}

export interface Profile {
  isLoaded: boolean;
  isSignedIn: boolean;
  user: AuthUser | null;
}

/** The `reload` of every mounted profile, in the order they were added. */
export const authListeners = new Set<() => unknown>();

export function notifyAuthListeners(): void {
  for (const reload of [...authListeners]) void reload();
}

/** 16 random bytes as 32 lower-case hex digits; a fresh one for every attempt. */
export function newSessionId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The profile that a settings map holds: signed in when `auth_token` is a non-empty text. */
export function profileOf(settings: Settings | null | undefined): Profile {
  if (text(settings?.auth_token) === "") return { isLoaded: true, isSignedIn: false, user: null };
  return {
    isLoaded: true,
    isSignedIn: true,
    user: {
      email: text(settings!.auth_user_email),
      name: text(settings!.auth_user_name),
      imageUrl: text(settings!.auth_user_image),
    },
  };
}

export async function readProfile(): Promise<Profile> {
  try {
    return profileOf(await invoke("get_settings"));
  } catch {
    // Unreadable settings count as signed out.
    return profileOf(null);
  }
}

/** The profile picture's address, only when it is a secure one; otherwise the initial is shown. */
export function avatarSource(imageUrl: string): string {
  return imageUrl.startsWith("https://") ? imageUrl : "";
}

/** The upper-cased first character of the name, else of the e-mail, else `fallback`. */
export function initialOf(user: AuthUser | null, fallback: string): string {
  const source = user?.name || user?.email || "";
  const first = [...source][0];
  return first ? first.toUpperCase() : fallback;
}

export function useAuth() {
  const [profile, setProfile] = useState<Profile>({ isLoaded: false, isSignedIn: false, user: null });
  const mounted = useRef(false);
  const reload = useCallback(async () => {
    const next = await readProfile();
    if (mounted.current) setProfile(next);
  }, []);
  useEffect(() => {
    mounted.current = true;
    authListeners.add(reload);
    void reload();
    return () => {
      mounted.current = false;
      authListeners.delete(reload);
    };
  }, [reload]);
  return { ...profile, reload };
}

export async function signOut(): Promise<void> {
  for (const key of ["auth_token", "auth_user_email", "auth_user_name", "auth_user_image", "openai_api_key"]) {
    await invoke("set_setting", { key, value: "" });
  }
  notifyAuthListeners();
}

async function completeSignIn(token: string, reply: Record<string, unknown>, callback?: () => unknown) {
  try {
    await invoke("set_setting", { key: "auth_token", value: token });
    for (const [key, member] of [
      ["auth_user_email", "email"],
      ["auth_user_name", "name"],
      ["auth_user_image", "image_url"],
    ]) {
      const value = reply[member];
      if (typeof value === "string" && value !== "") await invoke("set_setting", { key, value });
    }
  } catch {
    return;
  }
  await applyUserStatus(token);
  await callback?.();
  notifyAuthListeners();
}

export interface SignIn {
  start(callback?: () => unknown): Promise<void>;
  dispose(): void;
}

/**
 * One owner's sign-in attempts; `setPolling` follows the polling state. When no browser could be
 * opened, `onUnopened` gets the sign-in address for the user to open by hand (null again at the
 * next attempt that opened one); the attempt then polls without waiting on screen, so a sign-in
 * through the copied address still completes.
 */
export function createSignIn(
  setPolling: (polling: boolean) => void,
  onUnopened: (url: string | null) => void = () => {},
): SignIn {
  let timer: ReturnType<typeof setInterval> | null = null;
  let disposed = false;
  let callback: (() => unknown) | undefined;

  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };

  return {
    async start(onSignedIn) {
      if (disposed) return;
      const sessionId = newSessionId();
      callback = onSignedIn;
      const url = signInPageUrl(sessionId);
      let opened = true;
      try {
        await openUrl(url);
      } catch (e) {
        console.error("open sign-in page failed:", e);
        opened = false;
      }
      if (disposed) return;
      stopTimer();
      setPolling(opened);
      onUnopened(opened ? null : url);
      let count = 0;
      const attempt = (timer = setInterval(() => {
        count += 1;
        if (count > POLL_LIMIT) {
          stopTimer();
          setPolling(false);
          return;
        }
        void pollToken(sessionId).then((reply) => {
          if (disposed || reply === null) return;
          if (reply.status === "ok" && typeof reply.token === "string" && reply.token !== "") {
            if (timer === attempt) {
              stopTimer();
              setPolling(false);
            }
            void completeSignIn(reply.token, reply as Record<string, unknown>, callback);
          } else if (reply.status === "expired" && timer === attempt) {
            stopTimer();
            setPolling(false);
          }
        });
      }, POLL_INTERVAL_MS));
    },
    dispose() {
      disposed = true;
      stopTimer();
    },
  };
}

export function useSignIn() {
  const [polling, setPolling] = useState(false);
  const [unopenedUrl, setUnopenedUrl] = useState<string | null>(null);
  const owner = useRef<SignIn | null>(null);
  useEffect(() => {
    const signIn = createSignIn(setPolling, setUnopenedUrl);
    owner.current = signIn;
    return () => {
      signIn.dispose();
      if (owner.current === signIn) owner.current = null;
    };
  }, []);
  const startSignIn = useCallback((onSignedIn?: () => unknown) => {
    void owner.current?.start(onSignedIn);
  }, []);
  return { startSignIn, polling, unopenedUrl };
}
