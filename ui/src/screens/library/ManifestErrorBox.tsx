import { A } from "@solidjs/router";
import { Show } from "solid-js";
import { needsManifestUrl } from "../../lib/errors";
import { errorMessage } from "../../lib/format";

export default function ManifestErrorBox(props: { error: unknown }) {
  return (
    <div
      class="mb-4 p-3 bg-yellow-900/30 border border-yellow-800 rounded text-sm text-yellow-200 [overflow-wrap:anywhere]"
      data-testid="manifest-error"
    >
      <div>{errorMessage(props.error)}</div>
      <Show when={needsManifestUrl(props.error)}>
        <div class="mt-1 text-xs">
          Go to{" "}
          <A href="/settings" class="underline">
            Settings
          </A>{" "}
          to set the manifest base URL.
        </div>
      </Show>
    </div>
  );
}
