import { For, Match, Switch } from "solid-js";
import { noteLines } from "../../lib/library";

// Every line goes in as text: markup inside the notes shows as written. A long unbroken word
// (a path, a crash id) breaks inside the panel rather than widening the screen.
export default function ReleaseNotes(props: { md: string }) {
  return (
    <div class="font-serif text-sm text-neutral-300 leading-relaxed [overflow-wrap:anywhere]" data-testid="release-notes">
      <For each={noteLines(props.md)}>
        {(line) => (
          <Switch>
            <Match when={line.kind === "blank"}>
              <div class="h-2" data-line="blank" />
            </Match>
            <Match when={line.kind === "subheading" && line}>
              {(l) => (
                <div class="font-display text-sm uppercase tracking-wider text-neutral-100 mt-3 mb-1" data-line="subheading">
                  {l().text}
                </div>
              )}
            </Match>
            <Match when={line.kind === "heading" && line}>
              {(l) => (
                <div class="font-display text-lg text-neutral-100 mt-3 mb-1" data-line="heading">
                  {l().text}
                </div>
              )}
            </Match>
            <Match when={line.kind === "item" && line}>
              {(l) => (
                <div class="flex gap-2 mt-0.5" data-line="item">
                  <span class="text-neutral-500 shrink-0">•</span>
                  <span class="min-w-0">{l().text}</span>
                </div>
              )}
            </Match>
            <Match when={line.kind === "plain" && line}>
              {(l) => (
                <div class="mt-0.5 whitespace-pre-wrap" data-line="plain">
                  {l().text}
                </div>
              )}
            </Match>
          </Switch>
        )}
      </For>
    </div>
  );
}
