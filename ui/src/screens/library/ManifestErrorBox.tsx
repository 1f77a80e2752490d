import { A } from "@solidjs/router";
import { Show } from "solid-js";
import { settingsHint } from "../../lib/errors";
import { errorMessage } from "../../lib/format";

export default function ManifestErrorBox(props: { error: unknown }) {
  return (
    <div
      class="mb-4 p-3 bg-yellow-900/30 border border-yellow-800 rounded text-sm text-yellow-200 [overflow-wrap:anywhere]"
      data-testid="manifest-error"
    >
      <div>{errorMessage(props.error)}</div>
      <Show when={settingsHint(props.error)}>
        {(hint) => (
          <div class="mt-1 text-xs" data-testid="manifest-error-settings">
            Go to{" "}
            <A href="/settings" class="underline">
              Settings
            </A>{" "}
            {hint()}
          </div>
        )}
      </Show>
    </div>
  );
}
