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

/**
 * Why an attempt needs the user: the service is out of reach (the attempt still polls, and
 * goes on by itself once the service answers), or the wait ran out (the attempt is over).
 */
export type SignInProblem = "unreachable" | "ran_out";

/**
 * Failed polls in a row that show the service as out of reach once it has answered in this
 * attempt; before its first answer, one failure shows it. So one lost poll in a working
 * sign-in stays quiet, and a service that is down is named at the first poll.
 */
export const FAILURES_SHOWN = 3;

export interface SignIn {
  start(callback?: () => unknown): Promise<void>;
  /** Ends the attempt in progress without a message. */
  cancel(): void;
  dispose(): void;
}

/**
 * One owner's sign-in attempts. `setPolling` follows the polling state; `onProblem` hears what
 * the user is to be told (null: nothing) at the start, after each poll and at the end. When no
 * browser could be opened, `onUnopened` gets the sign-in address for the user to open by hand
 * (null again once the attempt is over, or at the next attempt that opened one); the attempt
 * then polls without waiting on screen, so a sign-in through the copied address still completes.
 */
export function createSignIn(
  setPolling: (polling: boolean) => void,
  onUnopened: (url: string | null) => void = () => {},
  onProblem: (problem: SignInProblem | null) => void = () => {},
): SignIn {
  let timer: ReturnType<typeof setInterval> | null = null;
  let disposed = false;
  let callback: (() => unknown) | undefined;

  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  // The attempt is over without a token.
  const end = (problem: SignInProblem | null) => {
    stopTimer();
    setPolling(false);
    onUnopened(null);
    onProblem(problem);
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
      onProblem(null);
      let count = 0;
      // Whether the service has answered this attempt, its failures since, and what is shown.
      let answered = false;
      let failures = 0;
      let shown: SignInProblem | null = null;
      const attempt = (timer = setInterval(() => {
        count += 1;
        if (count > POLL_LIMIT) {
          end("ran_out");
          return;
        }
        void pollToken(sessionId).then((reply) => {
          if (disposed) return;
          if (reply?.status === "ok" && typeof reply.token === "string" && reply.token !== "") {
            if (timer === attempt) {
              stopTimer();
              setPolling(false);
              onProblem(null);
            }
            void completeSignIn(reply.token, reply as Record<string, unknown>, callback);
            return;
          }
          if (timer !== attempt) return;
          if (reply === null) {
            failures += 1;
            if (!answered || failures >= FAILURES_SHOWN) shown = "unreachable";
          } else {
            answered = true;
            failures = 0;
            shown = null;
            if (reply.status === "expired") {
              end("ran_out");
              return;
            }
          }
          onProblem(shown);
        });
      }, POLL_INTERVAL_MS));
    },
    cancel() {
      if (timer !== null) end(null);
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
  const [problem, setProblem] = useState<SignInProblem | null>(null);
  const owner = useRef<SignIn | null>(null);
  useEffect(() => {
    const signIn = createSignIn(setPolling, setUnopenedUrl, setProblem);
    owner.current = signIn;
    return () => {
      signIn.dispose();
      if (owner.current === signIn) owner.current = null;
    };
  }, []);
  const startSignIn = useCallback((onSignedIn?: () => unknown) => {
    void owner.current?.start(onSignedIn);
  }, []);
  const cancelSignIn = useCallback(() => owner.current?.cancel(), []);
  return { startSignIn, cancelSignIn, polling, unopenedUrl, problem };
}

export type SignInState = ReturnType<typeof useSignIn>;
