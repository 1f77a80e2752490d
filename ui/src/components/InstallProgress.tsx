import { Show, createSignal, onCleanup } from "solid-js";
import { installProgressPercent, installProgressText, type ProgressEntry } from "../lib/installText";

export default function InstallProgress(props: { event: ProgressEntry }) {
  const percent = () => installProgressPercent(props.event);
  // A stalled download sends nothing: the row reads the clock itself to say so.
  const [now, setNow] = createSignal(Date.now());
  const tick = setInterval(() => setNow(Date.now()), 1000);
  onCleanup(() => clearInterval(tick));
  return (
    <div class="mt-2" data-testid="install-progress" data-type={props.event.type}>
      <div
        class={`font-sans text-xs mb-1 [overflow-wrap:anywhere] ${props.event.type === "failed" ? "text-red-400" : "text-neutral-400"}`}
        data-testid="install-status"
      >
        {installProgressText(props.event, now())}
      </div>
      <Show when={percent() !== undefined}>
        <div class="h-1 bg-neutral-800 rounded overflow-hidden" data-testid="install-bar">
          <div
            class="h-full bg-red-600 transition-all duration-150"
            style={{ width: `${percent()}%` }}
            data-testid="install-bar-fill"
          />
        </div>
      </Show>
    </div>
  );
}
