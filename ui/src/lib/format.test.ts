import { describe, expect, it } from "vitest";
import { errorMessage, formatBytes } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [1_048_575, "1024.0 KiB"],
    [1_048_576, "1.0 MiB"],
    [50_541_363, "48.2 MiB"],
    [1_073_741_823, "1024.0 MiB"],
    [1_073_741_824, "1.00 GiB"],
    [3 * 1024 ** 4, "3072.00 GiB"],
  ])("%d bytes -> %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("errorMessage", () => {
  it.each([
    ["a launcher error gives its message, never its kind", { kind: "install_corrupt", message: "broken files" }, "broken files"],
    ["a plain text rejection is unchanged", "Command foo not found", "Command foo not found"],
    ["an Error gives its message", new Error("boom"), "boom"],
    ["a non-text message is converted", { message: 42 }, "42"],
    ["an object without message gives its generic text", { kind: "io" }, "[object Object]"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
  ])("%s", (_label, value, text) => {
    expect(errorMessage(value)).toBe(text);
  });
});
