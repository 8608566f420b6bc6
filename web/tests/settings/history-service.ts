// The loopback stand-in service for the history and vocabulary tests, with the pages' service
// address pointed at it for the calling test file.
import { afterAll, beforeAll, vi } from "vitest";
import { startStandIn } from "../../../tests/standin/standin.mjs";

export type StandIn = Awaited<ReturnType<typeof startStandIn>>;

/** Starts one stand-in for the calling file; read it through the returned getter. */
export function useServiceStandIn(): () => StandIn {
  let standin: StandIn | null = null;
  beforeAll(async () => {
    standin = await startStandIn();
    vi.stubEnv("VITE_SERVICE_BASE_URL", standin.baseUrl);
  });
  afterAll(async () => {
    vi.unstubAllEnvs();
    await standin?.stop();
  });
  return () => standin!;
}
