// The first-run walk-through: seven steps, forward only. Fixed English texts.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../shared/i18n";
import { invoke } from "../shared/ipc";
import { useAuth, useSignIn } from "./auth";
import { Avatar } from "./Avatar";
import { CopyButton } from "./CopyButton";
import {
  finishOnboarding,
  nextStep,
  ONBOARDING_STEPS,
  SIGNED_IN_ADVANCE_MS,
  storeAudioDevice,
  storeCloudModes,
  storeDictationHotkey,
  storedHotkey,
  storeVoiceLanguage,
  type OnboardingStep,
} from "./onboarding";
import { useIsMac } from "./platform";
import { SignInAddress } from "./SignInAddress";
import { CancelSignInButton, SignInProblemAlert } from "./SignInStatus";
import { deviceChoices } from "./settingsTab";
import { refusalWords } from "./shortcutRegistration";
import { listenForTakenChords, takenWords } from "./chordTaken";
import { captureShortcut, compactShortcutText, DEFAULT_HOTKEY, DICTATION_RULE } from "./shortcut";
import { VoiceLanguageSelect } from "./VoiceLanguageSelect";

const MAIN_BUTTON =
  "w-full rounded-[0.75rem] bg-[#3d3529] px-4 py-3 text-sm font-medium text-white transition-colors hover:bg-[#2a241c]";

function MainButton({
  children,
  onClick,
  disabled = false,
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      data-main-button=""
      onClick={onClick}
      disabled={disabled}
      className={`${MAIN_BUTTON} ${disabled ? "cursor-not-allowed opacity-40" : ""}`}
    >
      {children}
    </button>
  );
}

/**
 * A step's frame: its content, which scrolls by itself if it ever outgrows the window, over its
 * main button, which always stays in view.
 */
function Step({ children, footer }: { children: ReactNode; footer?: ReactNode }) {
  return (
    <>
      <div className="relative min-h-0 flex-1 overflow-y-auto overscroll-contain">{children}</div>
      {footer && <div className="shrink-0 pt-4">{footer}</div>}
    </>
  );
}

function Heading({ icon, title, line }: { icon?: string; title: string; line: string }) {
  return (
    <div className="mb-5 text-center">
      {icon && <div className="mb-1 text-4xl">{icon}</div>}
      <h1 className="text-xl font-semibold text-[#3d3529]">{title}</h1>
      <p className="mt-1 text-sm text-[#8a7e72]">{line}</p>
    </div>
  );
}

function FeatureCard({ icon, title, text }: { icon: string; title: string; text: string }) {
  return (
    <div className="flex items-start gap-3 rounded-[0.75rem] border border-[#e8e0d8] bg-white px-3 py-2.5">
      <span className="text-xl">{icon}</span>
      <div>
        <div className="text-sm font-medium text-[#3d3529]">{title}</div>
        <div className="text-xs text-[#8a7e72]">{text}</div>
      </div>
    </div>
  );
}

function WelcomeStep({ onNext }: { onNext: () => void }) {
  return (
    <Step footer={<MainButton onClick={onNext}>Get Started</MainButton>}>
      <div className="mb-4 flex flex-col items-center text-center">
        <img src="/icon.png" alt="Murmelix" width={80} height={80} className="mb-3 rounded-[1rem] shadow-lg" />
        <h1 className="text-2xl font-bold text-[#3d3529]">Murmelix</h1>
        <p className="mt-1 text-sm text-[#8a7e72]">Voice input for any app, powered by AI</p>
      </div>
      <div className="flex flex-col gap-2">
        <FeatureCard
          icon="🎙"
          title="Dictate anywhere"
          text="Press a hotkey to start, speak, and text appears at your cursor"
        />
        <FeatureCard icon="🧠" title="AI-powered" text="Smart punctuation, grammar correction, and text polishing" />
        <FeatureCard
          icon="🔒"
          title="Privacy first"
          text="All your data lives on your device — we never save any of it."
        />
      </div>
    </Step>
  );
}

/** No browser could be opened: the address to open by hand; the page still notices the sign-in. */
function UnopenedSignIn({ url }: { url: string }) {
  return (
    <div role="alert" data-testid="signin-unopened" className="mt-3 text-xs text-[#8a7e72]">
      <p className="text-red-700">
        No browser could be opened. Open this address in a browser to sign in; this page updates once you have signed
        in.
      </p>
      <div className="mt-2 flex gap-2">
        <SignInAddress url={url} label="Sign-in address" className="min-w-0 flex-1 rounded-[0.5rem]" />
        <CopyButton
          text={url}
          label="Copy"
          copiedLabel="Copied"
          className="shrink-0 rounded-[0.5rem] border border-[#e0d8ce] bg-white px-3 py-1 text-[#3d3529] hover:bg-[#ece5dd]"
        />
      </div>
    </div>
  );
}

function SignInStep({ onNext }: { onNext: () => void }) {
  const { isSignedIn, user, reload } = useAuth();
  const { startSignIn, cancelSignIn, polling, unopenedUrl, problem } = useSignIn();
  useEffect(() => {
    if (!isSignedIn) return;
    const timer = setTimeout(onNext, SIGNED_IN_ADVANCE_MS);
    return () => clearTimeout(timer);
  }, [isSignedIn, onNext]);
  return (
    <Step>
      <Heading title="Sign In" line="Sign in to use cloud transcription and polishing." />
      {isSignedIn ? (
        <div className="flex items-center gap-3 rounded-[0.75rem] border border-green-200 bg-green-50 p-4">
          <Avatar user={user} size={40} fallback="U" />
          <div className="min-w-0">
            <div className="truncate text-sm font-medium text-[#3d3529]">{user?.name || "Signed in"}</div>
            <div className="truncate text-xs text-[#8a7e72]">{user?.email}</div>
          </div>
        </div>
      ) : (
        <div>
          <button
            type="button"
            data-main-button=""
            disabled={polling}
            onClick={() => startSignIn(reload)}
            className={`${MAIN_BUTTON} ${polling ? "opacity-60" : ""}`}
          >
            {polling ? "Waiting for sign-in..." : "Sign in with browser →"}
          </button>
          <SignInProblemAlert problem={problem} className="mt-3 text-center text-xs text-red-700" />
          {unopenedUrl !== null && !polling ? (
            <UnopenedSignIn url={unopenedUrl} />
          ) : problem !== null ? null : polling ? (
            <p className="mt-3 animate-pulse text-center text-xs text-[#8a7e72]">
              Complete sign-in in your browser. This page will update automatically.
            </p>
          ) : (
            <p className="mt-3 text-center text-xs text-[#a09080]">
              Opens your browser for secure sign-in via Google, Apple, or email
            </p>
          )}
          {polling && (
            <CancelSignInButton
              onCancel={cancelSignIn}
              className="mx-auto mt-3 block rounded-[0.5rem] px-3 py-1 text-xs text-[#5a5044] underline hover:bg-[#ece5dd]"
            />
          )}
        </div>
      )}
    </Step>
  );
}

function Card({ icon, title, line, children }: { icon: string; title: string; line: string; children: ReactNode }) {
  return (
    <div className="mb-3 rounded-[0.75rem] border border-[#e8e0d8] bg-white p-4">
      <div className="mb-3 flex items-center gap-3">
        <span className="text-xl">{icon}</span>
        <div>
          <div className="text-sm font-medium text-[#3d3529]">{title}</div>
          <div className="text-xs text-[#8a7e72]">{line}</div>
        </div>
      </div>
      {children}
    </div>
  );
}

function PermissionsStep({ onNext }: { onNext: () => void }) {
  const mac = useIsMac();
  const [devices, setDevices] = useState<{ name: string }[]>([]);
  const [device, setDevice] = useState("default");
  useEffect(() => {
    invoke("list_audio_devices").then(
      (list) => setDevices(Array.isArray(list) ? list : []),
      () => {},
    );
  }, []);
  return (
    <Step footer={<MainButton onClick={() => void storeAudioDevice(device).then(onNext)}>Next</MainButton>}>
      <Heading title="Permissions" line="Murmelix needs access to your microphone" />
      <Card icon="🎙" title="Microphone" line="Select your input device">
        <select
          aria-label="Microphone"
          value={device}
          onChange={(e) => setDevice(e.target.value)}
          className="w-full rounded-[0.5rem] border border-[#e0d8ce] bg-white px-3 py-2 text-sm text-[#3d3529]"
        >
          <option value="default">Default Device</option>
          {deviceChoices(devices).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </Card>
      {mac && (
        <Card icon="♿" title="Accessibility Access" line="Required to paste text into other apps">
          <button
            type="button"
            onClick={() => void invoke("open_accessibility_settings").catch(() => {})}
            className="text-sm text-indigo-600 hover:text-indigo-800"
          >
            Open Accessibility Settings →
          </button>
          <p className="mt-2 text-xs text-[#a09080]">
            System Settings → Privacy &amp; Security → Accessibility → Enable Murmelix
          </p>
        </Card>
      )}
    </Step>
  );
}

function ModeStep({ onNext }: { onNext: () => void }) {
  useEffect(() => {
    void storeCloudModes();
  }, []);
  return (
    <Step footer={<MainButton onClick={onNext}>Next</MainButton>}>
      <Heading title="Cloud Speech & Polish" line="Powered by OpenAI for best quality — no downloads needed" />
      <div className="rounded-[0.75rem] border border-indigo-200 bg-indigo-50 p-4 text-sm text-indigo-800">
        This version transcribes and polishes your dictation through the Murmelix cloud service. It works as soon as you
        are signed in.
      </div>
    </Step>
  );
}

/** `hotkey` is the shortcut in force; the step reports every change of it with `onHotkey`. */
function HotkeyStep({
  hotkey,
  onHotkey,
  onNext,
}: {
  hotkey: string;
  onHotkey: (accelerator: string) => void;
  onNext: () => void;
}) {
  const mac = useIsMac();
  const [recording, setRecording] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const shown = useRef(hotkey);
  shown.current = hotkey;
  const stopCapture = useRef<(() => void) | null>(null);
  // A capture made before the stored shortcut is read is the one in force, not the stored one.
  const captured = useRef(false);
  useEffect(() => {
    let live = true;
    void storedHotkey(DEFAULT_HOTKEY).then((h) => live && !captured.current && onHotkey(h));
    return () => {
      live = false;
      stopCapture.current?.();
      stopCapture.current = null;
    };
  }, [onHotkey]);
  const start = () => {
    if (recording) return;
    setRecording(true);
    setRefusal(null);
    const stopHearing = listenForTakenChords(DICTATION_RULE, (accelerator) => setRefusal(takenWords(accelerator, mac)));
    const ended = () => {
      stopHearing();
      stopCapture.current = null;
      setRecording(false);
    };
    const stop = captureShortcut(
      DICTATION_RULE,
      (accelerator) => {
        ended();
        setRefusal(null);
        captured.current = true;
        const previous = shown.current;
        onHotkey(accelerator);
        // A refusal puts the one in force back, even when the user has moved on meanwhile.
        void storeDictationHotkey(accelerator).then((refused) => {
          if (refused === null) return;
          onHotkey(previous);
          setRefusal(`${t("keyboard.refused")} ${refusalWords(refused)}`);
        });
      },
      {
        onCancel: () => {
          ended();
          setRefusal(null);
        },
        onRefused: (why) => {
          ended();
          setRefusal(`${t("keyboard.refused")} ${t(why)}`);
        },
      },
    );
    stopCapture.current = () => {
      stop();
      stopHearing();
    };
  };
  return (
    <Step footer={<MainButton onClick={onNext}>Next</MainButton>}>
      <Heading title="Hotkey" line="Press this shortcut anywhere to start/stop dictation" />
      <div className="rounded-[0.75rem] border border-[#e8e0d8] bg-white p-6 text-center">
        <button
          type="button"
          onClick={start}
          className="rounded-[0.5rem] border border-[#e0d8ce] bg-[#f9f5f0] px-4 py-3 font-mono text-lg text-[#3d3529] hover:bg-[#ece5dd]"
        >
          {recording ? "Press keys..." : compactShortcutText(hotkey, mac)}
        </button>
        <p className="mt-2 text-xs text-[#a09080]">Click to change</p>
        {refusal && (
          <p role="alert" data-testid="hotkey-error" className="mt-2 text-xs text-red-600 [overflow-wrap:anywhere]">
            {refusal}
          </p>
        )}
      </div>
    </Step>
  );
}

function InputLanguageStep({ onNext }: { onNext: () => void }) {
  const [code, setCode] = useState("");
  return (
    <Step
      footer={
        <MainButton disabled={code === ""} onClick={() => code !== "" && void storeVoiceLanguage(code).then(onNext)}>
          Next
        </MainButton>
      }
    >
      <Heading
        icon="🗣️"
        title="Voice input language"
        line="Which language do you mainly speak when dictating? This makes transcription accurate."
      />
      <VoiceLanguageSelect
        value={code}
        onChange={setCode}
        placeholder="Select your language…"
        className="w-full rounded-[0.5rem] border border-[#e0d8ce] bg-white px-3 py-2 text-sm text-[#3d3529]"
      />
      <p className="mt-2 text-xs text-[#a09080]">
        You can change this anytime in Settings. Mixing in other languages (e.g. English words) still works.
      </p>
    </Step>
  );
}

function StepInstruction({ n, children }: { n: number; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3">
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-[#3d3529] text-xs font-semibold text-white">
        {n}
      </span>
      <span className="text-sm text-[#3d3529]">{children}</span>
    </div>
  );
}

function DoneStep({ hotkey, onComplete }: { hotkey: string; onComplete: () => void }) {
  const mac = useIsMac();
  const [finishing, setFinishing] = useState(false);
  return (
    <Step
      footer={
        <MainButton
          disabled={finishing}
          onClick={() => {
            setFinishing(true);
            void finishOnboarding(onComplete);
          }}
        >
          Start Using Murmelix
        </MainButton>
      }
    >
      <Heading icon="🎉" title="You're all set!" line="Murmelix will run in your system tray" />
      <div className="flex flex-col gap-3 rounded-[0.75rem] border border-[#e8e0d8] bg-white p-4">
        <StepInstruction n={1}>
          Press <kbd className="font-mono">{compactShortcutText(hotkey, mac)}</kbd> to start recording
        </StepInstruction>
        <StepInstruction n={2}>Speak — your voice is being transcribed</StepInstruction>
        <StepInstruction n={3}>Press the hotkey again — text is pasted at your cursor</StepInstruction>
      </div>
    </Step>
  );
}

export function Onboarding({ onComplete }: { onComplete: () => void }) {
  const [step, setStep] = useState<OnboardingStep>("welcome");
  // The dictation shortcut in force, as the hotkey step last saw it: the last step names it.
  const [hotkey, setHotkey] = useState(DEFAULT_HOTKEY);
  const current = useRef(step);
  current.current = step;
  // Moves on once per step, even when a step's callback fires twice before the next one shows.
  const [onNext] = useState(() => {
    let movedFrom: OnboardingStep | null = null;
    return () => {
      const from = current.current;
      if (movedFrom === from) return;
      movedFrom = from;
      setStep(nextStep(from));
    };
  });
  return (
    // The window's height is all a step has: the step's content gives way, never its main button.
    <div className="relative flex h-screen w-screen justify-center overflow-hidden bg-gradient-to-b from-[#f5f0eb] to-white px-6 py-6">
      <div className="flex min-h-0 w-full max-w-[28rem] flex-col">
        <div className="mb-5 flex shrink-0 justify-center gap-2" aria-label="Progress">
          {ONBOARDING_STEPS.map((id) => (
            <span
              key={id}
              data-step={id}
              className={`h-[8px] w-[8px] rounded-full ${id === step ? "bg-[#3d3529]" : "bg-[#e0d8ce]"}`}
            />
          ))}
        </div>
        <div data-onboarding-step={step} className="flex min-h-0 flex-1 flex-col">
          {step === "welcome" && <WelcomeStep onNext={onNext} />}
          {step === "login" && <SignInStep onNext={onNext} />}
          {step === "permissions" && <PermissionsStep onNext={onNext} />}
          {step === "mode" && <ModeStep onNext={onNext} />}
          {step === "hotkey" && <HotkeyStep hotkey={hotkey} onHotkey={setHotkey} onNext={onNext} />}
          {step === "input_language" && <InputLanguageStep onNext={onNext} />}
          {step === "done" && <DoneStep hotkey={hotkey} onComplete={onComplete} />}
        </div>
      </div>
    </div>
  );
}
