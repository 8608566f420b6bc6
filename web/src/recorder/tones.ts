// The start and stop tones: a short sine blip fading out over 0.1 s.
//
// One audio context, made at the first tone and suspended whenever no tone sounds: a running
// context keeps the page's audio threads waking about a thousand times a second for as long as
// the program runs. The next tone resumes it.
const TONE_SECS = 0.1;

let context: AudioContext | null = null;
let sounding = 0;

function suspendWhenQuiet(ctx: AudioContext): void {
  sounding -= 1;
  if (sounding > 0) return;
  ctx.suspend().catch((e: unknown) => console.error("Tone output could not be suspended:", e));
}

export function playTone(frequency: number): void {
  try {
    context ??= new AudioContext();
    const ctx = context;
    // Also when a suspend is still on its way: the two are done in the order asked.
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
      suspendWhenQuiet(ctx);
    };
    oscillator.start(now);
    oscillator.stop(now + TONE_SECS);
    sounding += 1;
  } catch (e) {
    // No audio output: the dictation goes on silently.
    console.error("Tone failed:", e);
  }
}
