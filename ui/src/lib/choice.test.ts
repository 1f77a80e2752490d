import { describe, expect, it } from "vitest";
import { choiceKeyTarget, isTypedCharacter, typeaheadTarget } from "./choice";

describe("choiceKeyTarget", () => {
  it.each([
    ["ArrowDown", 3, 0, 1],
    ["ArrowDown", 3, 2, 2],
    ["ArrowDown", 3, -1, 0],
    ["ArrowUp", 3, 2, 1],
    ["ArrowUp", 3, 0, 0],
    ["ArrowUp", 3, -1, 2],
    ["Home", 3, 2, 0],
    ["End", 3, 0, 2],
    ["PageDown", 4, 1, 3],
    ["PageUp", 4, 3, 0],
    ["Enter", 3, 1, null],
    ["a", 3, 1, null],
    ["ArrowDown", 0, -1, null],
  ])("%s over %i entries from %i goes to %s", (key, count, current, want) => {
    expect(choiceKeyTarget(key, count, current)).toBe(want);
  });
});

describe("typeaheadTarget", () => {
  const channels = ["qa", "stable", "nightly", "all"];
  const binds = ["0.0.0.0 (public)", "127.0.0.1 (local only)"];
  it.each([
    ["first match past the current entry", channels, "s", 0, 1],
    ["case is ignored", channels, "N", 0, 2],
    ["wraps round to the start", channels, "q", 3, 0],
    ["the same letter again steps on", ["alpha", "beta", "avocado"], "a", 0, 2],
    ["the same letter repeated is one letter", ["alpha", "beta", "avocado"], "aa", 0, 2],
    ["a longer text may stay where it is", ["alpha", "beta", "avocado"], "al", 0, 0],
    ["a longer text moves to its match", ["alpha", "beta", "avocado"], "av", 0, 2],
    ["digits select addresses", binds, "1", 0, 1],
    ["nothing chosen yet starts at the top", channels, "a", -1, 3],
    ["no match", channels, "z", 1, null],
    ["nothing typed", channels, "", 1, null],
    ["no entries", [], "a", -1, null],
  ] as const)("%s", (_name, labels, typed, current, want) => {
    expect(typeaheadTarget(labels, typed, current)).toBe(want);
  });
});

describe("isTypedCharacter", () => {
  it.each([
    [{ key: "a" }, true],
    [{ key: "7" }, true],
    [{ key: " " }, false],
    [{ key: "Enter" }, false],
    [{ key: "a", ctrlKey: true }, false],
    [{ key: "a", altKey: true }, false],
  ])("%o is typed: %s", (e, want) => {
    expect(isTypedCharacter(e)).toBe(want);
  });
});
