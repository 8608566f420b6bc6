// The start and stop tones: a short sine blip fading out over 0.1 s.
let context: AudioContext | null = null;

export function playTone(frequency: number): void {
  try {
    context ??= new AudioContext();
    const now = context.currentTime;
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = "sine";
    oscillator.frequency.setValueAtTime(frequency, now);
    gain.gain.setValueAtTime(0.15, now);
    gain.gain.exponentialRampToValueAtTime(0.001, now + 0.1);
    oscillator.connect(gain);
    gain.connect(context.destination);
    oscillator.start(now);
    oscillator.stop(now + 0.1);
  } catch (e) {
    // No audio output: the dictation goes on silently.
    console.error("Tone failed:", e);
  }
}
