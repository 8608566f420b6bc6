// Every test: a call the fake shell refused for an unknown name or argument fails the test, even
// where the page ignores the refusal.
import { afterEach } from "vitest";
import { takeFakeShellFaults } from "../src/shared/testing";

afterEach(() => {
  const faults = takeFakeShellFaults();
  if (faults.length > 0) throw new Error(`the pages sent calls the shell does not know:\n${faults.join("\n")}`);
});
