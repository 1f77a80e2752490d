// What the window tests read of the page's layout and its focus.
import { waitFor } from "./env.mjs";

// An element's box in the window, or null when the page has none.
export const rectOf = (win, css) =>
  win.script((sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r ? { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height } : null;
  }, css);

// A manifest's `launcher` block announcing `latest`.
export function launcherBlock(latest, sizeBytes) {
  return {
    latest_version: latest,
    platforms: { "windows-x86_64": { file: `launcher/setup-${latest}.exe`, size_bytes: sizeBytes, sha256: "a".repeat(64) } },
  };
}

// The focused control as the page has it, or null when the focus is on no control: its name
// (test id, label or text), whether it sits inside `inside`, its box, and how its ring is drawn.
export const focusedControl = (win, inside = null) =>
  win.script((sel) => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const [testid, label, text] = [el.getAttribute("data-testid"), el.getAttribute("aria-label"), el.textContent.trim().slice(0, 40)];
    return {
      id: testid ?? label ?? text,
      // Its tag and its first name of test id, element id, label and text, as a walk names it.
      walkName: `${el.tagName.toLowerCase()}:${testid ?? (el.id || null) ?? label ?? text}`,
      inside: sel ? el.closest(sel) !== null : false,
      input: el.classList.contains("input"),
      field: el.matches("input:not([type=checkbox]):not([type=radio]), select, textarea, [role=combobox]"),
      box: el.matches("input[type=checkbox], input[type=radio]"),
      outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`,
      border: s.borderTopColor,
      rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height },
    };
  }, inside);

// Waits until the page has drawn what it holds now and stands still: two animation frames
// later (what is measured in a frame has been), with no finite animation or transition running.
export async function drawn(win) {
  const still = () =>
    win.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() =>
        done(document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity))));
    `);
  await waitFor(still, { timeout: 30_000, what: "the page drawn and still" });
}

// Gives the element the focus, as a script would.
export const focusOn = (win, css) => win.script((sel) => document.querySelector(sel).focus(), css);

const sameControl = (a, b) =>
  a !== null && b !== null && a.id === b.id && a.rect.left === b.rect.left && a.rect.top === b.rect.top;

// Presses `key`, which moves the focus away from `before` (a control, or null), and waits for
// it to move: X key events reach the page a little after xdotool returns, later on a loaded
// machine. Returns the control it moved to, or null when it left the page's controls
// (allowed only with `mayLeave`).
export async function keyMovesFocus(win, key, before, { inside = null, mayLeave = false, what = "" } = {}) {
  win.key(key);
  const moved = await waitFor(
    async () => {
      const now = await focusedControl(win, inside);
      if (now === null) return mayLeave && before !== null ? { left: true } : null;
      return sameControl(now, before) ? null : { now };
    },
    { timeout: 30_000, what: `${key} to move the focus from ${before?.id ?? "nothing"}${what}` },
  );
  return moved.left ? null : moved.now;
}
