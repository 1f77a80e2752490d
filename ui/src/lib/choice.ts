// Keyboard rules of the page's drop-down (components/Select.tsx), kept apart to be tested.

// The entry an arrow, Home, End or page key moves to from `current` (-1: none chosen yet);
// null for any other key. Like a native drop-down, the ends stop the arrows: nothing wraps.
export function choiceKeyTarget(key: string, count: number, current: number): number | null {
  if (count <= 0) return null;
  const last = count - 1;
  switch (key) {
    case "ArrowDown":
      return current < 0 ? 0 : Math.min(current + 1, last);
    case "ArrowUp":
      return current < 0 ? last : Math.max(current - 1, 0);
    case "Home":
    case "PageUp":
      return 0;
    case "End":
    case "PageDown":
      return last;
    default:
      return null;
  }
}

// A key that types a character (not a shortcut, not a named key such as "Enter").
export function isTypedCharacter(e: { key: string; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): boolean {
  return e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.altKey && !e.metaKey;
}

// Type to select: the entry whose label starts with what was typed, case ignored. A first
// character (or the same one again) looks past the current entry, so repeated presses step
// through the entries that share it; a longer text may stay on the current one.
export function typeaheadTarget(labels: readonly string[], typed: string, current: number): number | null {
  if (labels.length === 0 || typed === "") return null;
  const text = typed.toLowerCase();
  const repeated = [...text].every((c) => c === text[0]);
  const needle = repeated ? text[0] : text;
  const start = repeated || current < 0 ? current + 1 : current;
  for (let i = 0; i < labels.length; i++) {
    const at = (((start + i) % labels.length) + labels.length) % labels.length;
    if (labels[at].toLowerCase().startsWith(needle)) return at;
  }
  return null;
}
