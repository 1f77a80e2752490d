import { describe, expect, it } from "vitest";
import { testResultMessage } from "./settingsText";

const versions = (n: number) => Array.from({ length: n }, (_, i) => ({ version: `1.${i}.0` }));

describe("testResultMessage", () => {
  it.each([
    ["a fresh answer is a connection", { manifest: { versions: versions(3) }, source: "fresh" as const }, { ok: true, text: "Connected — 3 versions found" }],
    [
      "a cached answer says the server was not reached",
      { manifest: { versions: versions(2) }, source: { cached: { age_seconds: 40 } } },
      { ok: false, text: "Could not reach the release server — the cached manifest holds 2 versions" },
    ],
  ])("%s", (_label, result, message) => {
    expect(testResultMessage(result)).toEqual(message);
  });
});
