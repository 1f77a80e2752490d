import { createSignal, createUniqueId, For, onCleanup, Show } from "solid-js";
import { Portal } from "solid-js/web";
import { choiceKeyTarget, isTypedCharacter, typeaheadTarget } from "../lib/choice";

const LANDMARKS = '[role="dialog"], main, aside, nav, header, footer, [role="region"]';

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  id?: string;
  testid?: string;
  // The closed box's look; the list takes its font.
  class: string;
}

const TYPEAHEAD_MS = 700;

// A drop-down drawn by the page, its list included: WebKitGTK draws a native <select>'s list
// in the desktop's light theme, whatever the page says. The value may be none of the entries:
// the box then shows no entry and the value is kept until the user picks one. The button
// carries the value (`value`) for scripts, as a <select> would.
export default function Select(props: SelectProps) {
  const listId = createUniqueId();
  const [open, setOpen] = createSignal(false);
  const [active, setActive] = createSignal(-1);
  const [place, setPlace] = createSignal({ left: 0, top: 0, width: 0, maxHeight: 240, font: "" });
  let button!: HTMLButtonElement;
  let list: HTMLUListElement | undefined;
  let typed = "";
  let typedAt = 0;

  const chosen = () => props.options.findIndex((o) => o.value === props.value);
  const label = () => props.options[chosen()]?.label ?? "";
  const optionId = (i: number) => `${listId}-${i}`;

  function choose(i: number) {
    const o = props.options[i];
    if (o && o.value !== props.value) props.onChange(o.value);
  }

  function typeahead(key: string, from: number): number | null {
    const now = Date.now();
    typed = now - typedAt > TYPEAHEAD_MS ? key : typed + key;
    typedAt = now;
    return typeaheadTarget(
      props.options.map((o) => o.label),
      typed,
      from,
    );
  }

  // Below the box, or above it when the window has more room there.
  function measure() {
    const r = button.getBoundingClientRect();
    const below = window.innerHeight - r.bottom - 8;
    const above = r.top - 8;
    const wanted = Math.min(240, props.options.length * 28 + 8);
    const up = below < wanted && above > below;
    const maxHeight = Math.max(60, Math.min(240, up ? above : below));
    const top = up ? Math.max(4, r.top - 2 - Math.min(wanted, maxHeight)) : r.bottom + 2;
    setPlace({ left: r.left, top, width: r.width, maxHeight, font: getComputedStyle(button).font });
  }

  function show() {
    if (open() || props.options.length === 0) return;
    measure();
    setActive(chosen());
    setOpen(true);
    window.addEventListener("keydown", onOpenKey, true);
    window.addEventListener("pointerdown", onOutside, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", hide);
    queueMicrotask(() => list?.querySelector<HTMLElement>(`[aria-selected=true]`)?.scrollIntoView({ block: "nearest" }));
  }

  function hide() {
    if (!open()) return;
    setOpen(false);
    window.removeEventListener("keydown", onOpenKey, true);
    window.removeEventListener("pointerdown", onOutside, true);
    window.removeEventListener("scroll", onScroll, true);
    window.removeEventListener("resize", hide);
  }
  onCleanup(hide);

  function moveTo(i: number) {
    setActive(i);
    document.getElementById(optionId(i))?.scrollIntoView({ block: "nearest" });
  }

  // While the list is open its keys come first, before a dialog's: Escape closes the list,
  // not the dialog behind it.
  function onOpenKey(e: KeyboardEvent) {
    if (document.activeElement !== button) return hide();
    const count = props.options.length;
    const step = choiceKeyTarget(e.key, count, active());
    if (step !== null) {
      e.preventDefault();
      e.stopPropagation();
      moveTo(step);
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      e.stopPropagation();
      if (active() >= 0) choose(active());
      hide();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      hide();
    } else if (e.key === "Tab" || e.code === "Tab") {
      hide();  // focus moves on as usual
    } else if (isTypedCharacter(e)) {
      e.preventDefault();
      e.stopPropagation();
      const at = typeahead(e.key, active());
      if (at !== null) moveTo(at);
    }
  }

  // Closed: the arrows change the value in place, as with a native drop-down.
  function onClosedKey(e: KeyboardEvent) {
    if (open()) return;
    if (e.key === "Enter" || e.key === " " || (e.altKey && e.key === "ArrowDown")) {
      e.preventDefault();
      show();
      return;
    }
    const step = choiceKeyTarget(e.key, props.options.length, chosen());
    if (step !== null) {
      e.preventDefault();
      choose(step);
    } else if (isTypedCharacter(e)) {
      e.preventDefault();
      const at = typeahead(e.key, chosen());
      if (at !== null) choose(at);
    }
  }

  function onOutside(e: PointerEvent) {
    const t = e.target as Node | null;
    if (t && (button.contains(t) || list?.contains(t))) return;
    hide();
  }
  // Anything that scrolls moves the box away from its list; the list's own scrolling does not.
  function onScroll(e: Event) {
    if (list && e.target instanceof Node && list.contains(e.target)) return;
    hide();
  }

  return (
    <>
      <button
        ref={button}
        type="button"
        id={props.id}
        data-testid={props.testid}
        value={props.value}
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open()}
        aria-controls={listId}
        aria-activedescendant={open() && active() >= 0 ? optionId(active()) : undefined}
        class={`${props.class} flex items-center gap-2 text-left`}
        onClick={() => (open() ? hide() : show())}
        onKeyDown={onClosedKey}
      >
        <span class="flex-1 min-w-0 truncate" data-testid={props.testid ? `${props.testid}-label` : undefined}>
          {label() || "\u00a0"}
        </span>
        <svg class="shrink-0 w-2.5 h-2.5 text-neutral-500" viewBox="0 0 10 10" aria-hidden="true">
          <path d="M1 3.5 L5 7.5 L9 3.5" fill="none" stroke="currentColor" stroke-width="1.5" />
        </svg>
      </button>
      <Show when={open()}>
        {/* Fixed in place, but inside the control's dialog or landmark, so that an assistive
            reader finds the list where the control is. */}
        <Portal mount={button.closest<HTMLElement>(LANDMARKS) ?? document.body}>
          <ul
            ref={list}
            id={listId}
            role="listbox"
            data-testid={props.testid ? `${props.testid}-list` : props.id ? `${props.id}-list` : undefined}
            class="fixed z-50 overflow-y-auto rounded border border-neutral-700 bg-neutral-900 py-1 text-neutral-200 shadow-lg shadow-black/50"
            style={{
              left: `${place().left}px`,
              top: `${place().top}px`,
              "min-width": `${place().width}px`,
              "max-height": `${place().maxHeight}px`,
              font: place().font,
            }}
          >
            <For each={props.options}>
              {(o, i) => (
                <li
                  id={optionId(i())}
                  role="option"
                  data-value={o.value}
                  aria-selected={o.value === props.value}
                  class={`cursor-default select-none whitespace-nowrap px-2 py-1 ${
                    i() === active() ? "bg-red-900/50 text-neutral-50" : ""
                  } ${o.value === props.value ? "text-red-200" : ""}`}
                  // Focus stays on the box, so the keyboard and the dialog's focus trap keep it.
                  onPointerDown={(e) => e.preventDefault()}
                  onPointerMove={() => setActive(i())}
                  onClick={() => {
                    choose(i());
                    hide();
                    button.focus();
                  }}
                >
                  {o.label}
                </li>
              )}
            </For>
          </ul>
        </Portal>
      </Show>
    </>
  );
}
