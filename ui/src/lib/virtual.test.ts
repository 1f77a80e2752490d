import { describe, expect, it } from "vitest";
import { itemOffsets, rangeIn } from "./virtual";

describe("the drawn part of a long list", () => {
  it("counts unmeasured items at the estimate", () => {
    expect([...itemOffsets([10, undefined, 30], 20)]).toEqual([0, 10, 30, 60]);
    expect([...itemOffsets([], 20)]).toEqual([0]);
  });

  // Items of heights 10, 20, 30, 40: they begin at 0, 10, 30, 60 and the list ends at 100.
  const offsets = itemOffsets([10, 20, 30, 40], 0);
  it.each([
    { view: [0, 5], range: [0, 1] },
    { view: [10, 30], range: [1, 2] },
    { view: [9, 31], range: [0, 3] },
    { view: [-500, 500], range: [0, 4] },
    { view: [-50, -1], range: [0, 0] },
    { view: [100, 200], range: [4, 4] },
    { view: [99, 200], range: [3, 4] },
  ])("a view from $view.0 to $view.1 meets items $range", ({ view, range }) => {
    const r = rangeIn(offsets, view[0], view[1]);
    expect([r.start, r.end]).toEqual(range);
  });

  it("finds its place in 30,000 items", () => {
    const big = itemOffsets(new Array(30_000).fill(29), 29);
    expect(rangeIn(big, 29 * 20_000 + 1, 29 * 20_000 + 290)).toEqual({ start: 20_000, end: 20_010 });
  });
});
