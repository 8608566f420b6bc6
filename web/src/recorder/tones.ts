// The start and stop tones: a short sine blip fading out over 0.1 s.
//
// An audio context lives only while a tone sounds, and is closed once the last one has ended:
// a running context keeps the page's audio threads waking about a thousand times a second, and
// even a suspended one keeps its output thread and buffers (some MiB in the page's process) for
// as long as the program runs. The next tone makes a new one.
const TONE_SECS = 0.1;

let context: AudioContext | null = null;
let sounding = 0;

function closeWhenQuiet(ctx: AudioContext): void {
  sounding -= 1;
  if (sounding > 0) return;
  context = null;
  ctx.close().catch((e: unknown) => console.error("Tone output could not be closed:", e));
}

export function playTone(frequency: number): void {
  try {
    context ??= new AudioContext();
    const ctx = context;
    // A new context may start suspended where the engine waits for a gesture to play sound.
    ctx.resume().catch((e: unknown) => console.error("Tone output could not be resumed:", e));
    const now = ctx.currentTime;
    const oscillator = ctx.createOscillator();
    const gain = ctx.createGain();
    oscillator.type = "sine";
    oscillator.frequency.setValueAtTime(frequency, now);
    gain.gain.setValueAtTime(0.15, now);
    gain.gain.exponentialRampToValueAtTime(0.001, now + TONE_SECS);
    oscillator.connect(gain);
    gain.connect(ctx.destination);
    oscillator.onended = () => {
      oscillator.disconnect();
      gain.disconnect();
      closeWhenQuiet(ctx);
    };
    oscillator.start(now);
    oscillator.stop(now + TONE_SECS);
    sounding += 1;
  } catch (e) {
    // No audio output: the dictation goes on silently.
    console.error("Tone failed:", e);
  }
}
