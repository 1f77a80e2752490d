import { createSignal, onCleanup, type ParentProps, Show } from "solid-js";
import { Portal } from "solid-js/web";

// The strip below the scrolling screen, above the update banner. What a screen puts here
// (its answers to actions) shortens the view instead of lying over the rows, so it never
// covers a control, and coming or going it moves no row under the pointer.
const [dock, setDock] = createSignal<HTMLElement>();
export { setDock as setScreenDock };

// Room kept at the foot of the screen for a dock that went away. Without it a view scrolled
// to its end would, growing, be pulled back, and every row would move under the pointer.
const [spacer, setSpacer] = createSignal(0);
export { spacer as dockSpacer };

// Called on each scroll of the screen and when the route changes: room no longer in view goes.
export function trimDockSpacer(view: HTMLElement | null) {
  if (spacer() === 0) return;
  if (!view || view.scrollTop + view.clientHeight <= view.scrollHeight - spacer()) setSpacer(0);
}

export default function ScreenDock(props: ParentProps<{ class?: string; testid?: string }>) {
  let height = 0;
  const measure = (el: HTMLElement) => {
    const observer = new ResizeObserver(() => (height = el.offsetHeight));
    observer.observe(el);
    // Arriving, the dock takes back the room an earlier one left.
    queueMicrotask(() => {
      height = el.offsetHeight;
      setSpacer((s) => Math.max(0, s - height));
    });
    onCleanup(() => {
      observer.disconnect();
      setSpacer((s) => s + height);
    });
  };
  return (
    <Show when={dock()}>
      {(el) => (
        <Portal mount={el()}>
          <div ref={measure} class={`px-6 py-3 space-y-2 ${props.class ?? ""}`} data-testid={props.testid}>
            {props.children}
          </div>
        </Portal>
      )}
    </Show>
  );
}
