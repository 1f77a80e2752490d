import { Show } from "solid-js";
import { formatReleaseDate } from "../../lib/library";
import { PlayIcon } from "./icons";

export default function LastPlayedCard(props: {
  version: string;
  releasedAt: string | null;
  playBlocked?: boolean;
  running?: boolean;
  onPlay: () => void;
}) {
  return (
    <div
      class="mb-5 p-4 rounded-lg border border-red-900/40 bg-gradient-to-r from-red-950/40 via-neutral-900/80 to-neutral-900/40 flex items-center justify-between gap-4"
      data-testid="last-played-card"
    >
      <div class="min-w-0">
        <div class="font-display text-[10px] uppercase tracking-[0.3em] text-yellow-200/70">Last played</div>
        <div class="font-serif text-xl text-neutral-100 mt-0.5 [overflow-wrap:anywhere]" data-testid="last-played-version">
          {props.version}
        </div>
        <Show when={props.releasedAt}>
          {(at) => <div class="font-sans text-xs text-neutral-500">Released {formatReleaseDate(at())}</div>}
        </Show>
      </div>
      <button
        type="button"
        class="shrink-0 flex items-center gap-2 px-5 py-2 bg-red-700 hover:bg-red-600 text-white font-semibold text-base rounded shadow shadow-red-950/60 transition-colors disabled:opacity-50 disabled:pointer-events-none aria-disabled:opacity-60 aria-disabled:cursor-default aria-disabled:hover:bg-red-700"
        disabled={props.playBlocked}
        aria-disabled={props.running ? "true" : undefined}
        onClick={() => {
          if (!props.running) props.onPlay();
        }}
        data-testid="last-played-play"
      >
        <PlayIcon size={14} />
        {props.running ? "Running" : "Play"}
      </button>
    </div>
  );
}
