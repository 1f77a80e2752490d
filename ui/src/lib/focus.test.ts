import { describe, expect, it } from "vitest";
import { isTabKey, menuKeyTarget, nextFocusIndex } from "./focus";

describe("isTabKey", () => {
  it.each([
    [{ key: "Tab", code: "Tab" }, true],
    // Shift+Tab as WebKitGTK delivers it.
    [{ key: "Unidentified", code: "Tab" }, true],
    [{ key: "Enter", code: "Enter" }, false],
    [{ key: "Unidentified", code: "" }, false],
  ])("%o is Tab: %s", (e, tab) => expect(isTabKey(e)).toBe(tab));
});

describe("nextFocusIndex", () => {
  it.each([
    // count, current, backwards, next
    [3, 0, false, 1],
    [3, 2, false, 0], // past the last: the first
    [3, 0, true, 2], // before the first: the last
    [3, 1, true, 0],
    [3, -1, false, 0], // from outside the dialog
    [3, -1, true, 2],
    [1, 0, false, 0],
    [1, 0, true, 0],
    [0, -1, false, -1],
  ])("count %i from %i backwards=%s goes to %i", (count, current, backwards, next) =>
    expect(nextFocusIndex(count, current, backwards)).toBe(next),
  );
});

describe("menuKeyTarget", () => {
  it.each([
    ["ArrowDown", 4, -1, 0],
    ["ArrowDown", 4, 3, 0],
    ["ArrowUp", 4, 0, 3],
    ["ArrowUp", 4, -1, 3],
    ["Home", 4, 2, 0],
    ["End", 4, 0, 3],
    ["Enter", 4, 0, null],
    ["ArrowDown", 0, -1, null],
  ])("%s among %i from %i goes to %s", (key, count, current, next) =>
    expect(menuKeyTarget(key as string, count as number, current as number)).toBe(next),
  );
});
