// The tones' audio output: made for a tone, closed once no tone sounds, made anew for the next.
// A stand-in audio context records what the page asks of it; its oscillators end when told.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

class FakeNode {
  onended: (() => void) | null = null;
  type = "";
  frequency = { setValueAtTime: () => {} };
  gain = { setValueAtTime: () => {}, exponentialRampToValueAtTime: () => {} };
  connect() {}
  disconnect() {}
  start() {}
  stop() {}
}

let contexts: FakeContext[];
let oscillators: FakeNode[];

class FakeContext {
  asked: string[] = [];
  currentTime = 0;
  destination = {};
  closeFails = false;
  constructor() {
    contexts.push(this);
  }
  resume() {
    this.asked.push("resume");
    return Promise.resolve();
  }
  close() {
    this.asked.push("close");
    return this.closeFails ? Promise.reject(new Error("busy")) : Promise.resolve();
  }
  createOscillator() {
    const o = new FakeNode();
    oscillators.push(o);
    return o;
  }
  createGain() {
    return new FakeNode();
  }
}

async function loadTones() {
  vi.resetModules();
  return import("../../src/recorder/tones");
}

beforeEach(() => {
  contexts = [];
  oscillators = [];
  vi.stubGlobal("AudioContext", FakeContext);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("tones", () => {
  it("closes the output once a tone has ended, and makes a new one for the next", async () => {
    const { playTone } = await loadTones();
    playTone(880);
    expect(contexts).toHaveLength(1);
    expect(contexts[0].asked).toEqual(["resume"]);
    oscillators[0].onended!();
    expect(contexts[0].asked).toEqual(["resume", "close"]);
    playTone(660);
    expect(contexts).toHaveLength(2);
    oscillators[1].onended!();
    expect(contexts[0].asked).toEqual(["resume", "close"]);
    expect(contexts[1].asked).toEqual(["resume", "close"]);
  });

  it("a tone begun while another sounds keeps the output until both have ended", async () => {
    const { playTone } = await loadTones();
    playTone(880);
    playTone(660);
    expect(contexts).toHaveLength(1);
    oscillators[0].onended!();
    expect(contexts[0].asked).toEqual(["resume", "resume"]);
    oscillators[1].onended!();
    expect(contexts[0].asked).toEqual(["resume", "resume", "close"]);
  });

  it("a failed close is only logged, and the next tone still plays", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { playTone } = await loadTones();
    playTone(880);
    contexts[0].closeFails = true;
    oscillators[0].onended!();
    await Promise.resolve();
    expect(logged).toHaveBeenCalled();
    playTone(660);
    expect(oscillators).toHaveLength(2);
  });

  it("without audio output a tone is only logged", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal(
      "AudioContext",
      class {
        constructor() {
          throw new Error("no audio device");
        }
      },
    );
    const { playTone } = await loadTones();
    expect(() => playTone(880)).not.toThrow();
    expect(logged).toHaveBeenCalledWith("Tone failed:", expect.any(Error));
  });
});
