import { createSignal, type ParentProps, Show } from "solid-js";
import { Portal } from "solid-js/web";

// The strip below the scrolling screen, above the update banner. What a screen puts here
// (its answers to actions) shortens the view instead of lying over the rows, so it never
// covers a control, and coming or going it moves no row under the pointer.
const [dock, setDock] = createSignal<HTMLElement>();
export { setDock as setScreenDock };

export default function ScreenDock(props: ParentProps<{ class?: string; testid?: string }>) {
  return (
    <Show when={dock()}>
      {(el) => (
        <Portal mount={el()}>
          <div class={`px-6 py-3 space-y-2 ${props.class ?? ""}`} data-testid={props.testid}>
            {props.children}
          </div>
        </Portal>
      )}
    </Show>
  );
}
