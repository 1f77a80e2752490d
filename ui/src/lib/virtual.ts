import { createMemo, createSignal, onCleanup } from "solid-js";

// Start offsets of each item and the end of the last: offsets[i] is where item i begins.
// An item not yet measured counts as `estimate`.
export function itemOffsets(heights: readonly (number | undefined)[], estimate: number): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + (heights[i] ?? estimate);
  return offsets;
}

// The items that meet [top, bottom) in the list's own coordinates: [start, end).
export function rangeIn(offsets: Float64Array, top: number, bottom: number): { start: number; end: number } {
  const count = offsets.length - 1;
  // First item whose end lies below `top`.
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= top) lo = mid + 1;
    else hi = mid;
  }
  const start = lo;
  // First item that begins at or below `bottom`.
  hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] < bottom) lo = mid + 1;
    else hi = mid;
  }
  return { start, end: Math.max(start, lo) };
}

// The view that scrolls the list: the one marked so, else the nearest that scrolls. A box
// that scrolls only sideways computes as scrolling both ways, hence the mark.
function scrollParent(el: HTMLElement): HTMLElement | null {
  const marked = el.closest<HTMLElement>("[data-scroll-view]");
  if (marked) return marked;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

export interface VirtualListOptions<T> {
  items: () => readonly T[];
  key: (item: T) => string;
  // Height of an item before it is measured, until one has been.
  estimate: number;
  // Drawn beyond each edge of the view, so that the keyboard and the wheel find rows there.
  overscan?: number;
}

// A long list draws only the items in or near its scrolling view; the room of the others is
// kept by `before` and `after`. Item heights are measured as drawn, so wrapped names count.
export function createVirtualList<T>(options: VirtualListOptions<T>) {
  const overscan = options.overscan ?? 800;
  const heights = new Map<string, number>();
  const [measured, setMeasured] = createSignal(0, { equals: false });
  const [view, setView] = createSignal({ top: 0, bottom: 0 }, {
    equals: (a, b) => a.top === b.top && a.bottom === b.bottom,
  });
  let anchor: HTMLElement | undefined;
  let scroller: HTMLElement | null = null;
  const keyOf = new WeakMap<Element, string>();

  const readView = () => {
    if (!anchor || !scroller) return;
    const listTop = anchor.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    const top = scroller.scrollTop - listTop;
    setView({ top, bottom: top + scroller.clientHeight });
  };

  let sum = 0;
  const itemObserver = new ResizeObserver((entries) => {
    let changed = false;
    for (const entry of entries) {
      const key = keyOf.get(entry.target);
      if (key === undefined || !(entry.target as HTMLElement).isConnected) continue;
      const h = (entry.target as HTMLElement).offsetHeight;
      const old = heights.get(key);
      if (old === h) continue;
      sum += h - (old ?? 0);
      heights.set(key, h);
      changed = true;
    }
    if (changed) setMeasured(heights.size);
  });
  const viewObserver = new ResizeObserver(readView);

  // The list's container may come and go (drawn only while the list is not empty): each new
  // one finds its scrolling view once it is in the document.
  const [placed, setPlaced] = createSignal(false);
  function detach() {
    scroller?.removeEventListener("scroll", readView);
    viewObserver.disconnect();
    scroller = null;
    setPlaced(false);
  }
  function attach(el: HTMLElement) {
    detach();
    anchor = el;
    queueMicrotask(() => {
      if (anchor !== el || !el.isConnected) return;
      scroller = scrollParent(el);
      if (!scroller) return;
      scroller.addEventListener("scroll", readView, { passive: true });
      viewObserver.observe(scroller);
      // Content above the list that grows or shrinks moves the list within the view.
      if (scroller.firstElementChild) viewObserver.observe(scroller.firstElementChild);
      readView();
      setPlaced(true);
    });
  }
  onCleanup(() => {
    detach();
    itemObserver.disconnect();
  });

  const offsets = createMemo(() => {
    const count = measured();
    const estimate = count > 0 ? sum / count : options.estimate;
    return itemOffsets(
      options.items().map((item) => heights.get(options.key(item))),
      estimate,
    );
  });
  const range = createMemo(
    () => {
      const v = view();
      // Before the list is placed, draw what fits one view of estimated rows.
      if (!placed()) return { start: 0, end: Math.min(options.items().length, 50) };
      return rangeIn(offsets(), v.top - overscan, v.bottom + overscan);
    },
    undefined,
    { equals: (a, b) => a.start === b.start && a.end === b.end },
  );
  const visible = createMemo(() => {
    const { start, end } = range();
    return options.items().slice(start, end);
  });
  const before = () => offsets()[range().start] ?? 0;
  const after = () => {
    const o = offsets();
    return o[o.length - 1] - (o[range().end] ?? 0);
  };

  // Forget the heights of items that left the list, so that a long-lived screen does not grow.
  createMemo(() => {
    const items = options.items();
    if (heights.size <= items.length * 2) return;
    const listed = new Set(items.map(options.key));
    for (const [key, h] of heights) {
      if (listed.has(key)) continue;
      heights.delete(key);
      sum -= h;
    }
  });

  return {
    visible,
    before,
    after,
    // The index of the first drawn item in the whole list.
    firstIndex: () => range().start,
    anchor: (el: HTMLElement) => {
      attach(el);
      onCleanup(() => {
        if (anchor === el) detach();
      });
    },
    // Ref of each drawn item's element.
    measure: (el: HTMLElement, item: T) => {
      keyOf.set(el, options.key(item));
      itemObserver.observe(el);
      onCleanup(() => itemObserver.unobserve(el));
    },
  };
}
