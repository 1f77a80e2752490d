import { describe, expect, it } from "vitest";
import { settingsHint } from "./errors";

describe("settingsHint", () => {
  it.each([
    [{ kind: "no_manifest_url", message: "No manifest URL configured" }, "to set the manifest base URL."],
    [{ kind: "offline_no_cache", message: "Could not resolve host" }, "to check the manifest base URL."],
    [{ kind: "http", message: "HTTP error: 404" }, null],
    [{ kind: "invalid_manifest", message: "manifest contains no versions" }, null],
    ["Offline and no cached manifest available", null],
    [null, null],
  ])("%j leads to Settings with %j", (err, hint) => {
    expect(settingsHint(err)).toBe(hint);
  });
});
