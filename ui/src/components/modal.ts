import { onCleanup, onMount } from "solid-js";
import { isTabKey, nextFocusIndex } from "../lib/focus";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open modal boxes, the newest last: only the newest one handles keys.
const open: HTMLElement[] = [];

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

export interface ModalOptions {
  // Escape does what Cancel does; it is ignored while `canCancel` says no.
  onCancel: () => void;
  canCancel?: () => boolean;
  // The control that takes focus when the box opens; the first control otherwise.
  initialFocus?: () => HTMLElement | undefined;
}

// Keeps keyboard focus inside a modal box while it is shown: focus moves in when it opens,
// Tab and Shift+Tab cycle through its controls only, Escape cancels, and focus goes back to
// the control that opened it when it closes. Enter is left to the focused control (a button,
// or a form's own submit), so it never acts on anything behind the backdrop.
// Call from the component that draws the box, with the box's ref.
export function useModalFocus(box: () => HTMLElement | undefined, options: ModalOptions) {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let el: HTMLElement | undefined;

  const topmost = () => el !== undefined && open[open.length - 1] === el;
  const focusFirst = () => {
    if (!el) return;
    const target = options.initialFocus?.() ?? focusables(el)[0] ?? el;
    target.focus();
  };

  const onKey = (e: KeyboardEvent) => {
    if (!topmost() || !el) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (options.canCancel?.() ?? true) options.onCancel();
    } else if (isTabKey(e)) {
      e.preventDefault();
      const list = focusables(el);
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = nextFocusIndex(list.length, at, e.shiftKey);
      if (next >= 0) list[next].focus();
    }
  };
  // Focus that lands behind the box (a click on the backdrop, a script) comes back in.
  const onFocusIn = (e: FocusEvent) => {
    if (topmost() && el && e.target instanceof Node && !el.contains(e.target)) focusFirst();
  };

  let disposed = false;
  // After this round of effects: a box drawn through a Portal of the same component is
  // attached only by the Portal's own effect.
  onMount(() =>
    queueMicrotask(() => {
      el = box();
      if (disposed || !el) return;
      if (!el.hasAttribute("tabindex")) el.tabIndex = -1;
      open.push(el);
      focusFirst();
    }),
  );
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("focusin", onFocusIn);
  onCleanup(() => {
    disposed = true;
    document.removeEventListener("keydown", onKey, true);
    document.removeEventListener("focusin", onFocusIn);
    const at = el ? open.indexOf(el) : -1;
    if (at >= 0) open.splice(at, 1);
    if (opener?.isConnected) opener.focus();
  });
}
