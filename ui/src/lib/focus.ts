// Keyboard focus rules of the page's modal dialogs and menus.

// WebKitGTK reports Shift+Tab (the ISO_Left_Tab key) with `key` "Unidentified" and only
// `code` "Tab", so a check of `key` alone lets it through.
export function isTabKey(e: { key: string; code: string }): boolean {
  return e.key === "Tab" || e.code === "Tab";
}

// Where focus goes among `count` controls from `current` (-1 when focus is outside them):
// on past the last or back before the first, wrapping round; -1 when there is nothing.
export function nextFocusIndex(count: number, current: number, backwards: boolean): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return backwards ? count - 1 : 0;
  return (current + (backwards ? count - 1 : 1)) % count;
}

// The menu item an arrow, Home or End key moves to; null for any other key.
export function menuKeyTarget(key: string, count: number, current: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowDown":
      return nextFocusIndex(count, current, false);
    case "ArrowUp":
      return nextFocusIndex(count, current, true);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
