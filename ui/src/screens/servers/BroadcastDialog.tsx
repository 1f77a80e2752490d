import { createSignal, onMount } from "solid-js";
import { Portal } from "solid-js/web";
import type { ServerListing } from "../../lib/types";
import { overlayBox, overlayClass, primaryButton, textButton } from "./styles";

export const BROADCAST_MAX_CHARS = 280;

export interface BroadcastDialogProps {
  server: ServerListing;
  onCancel: () => void;
  onSend: (message: string) => void;
}

export default function BroadcastDialog(props: BroadcastDialogProps) {
  const [text, setText] = createSignal("");
  let field!: HTMLInputElement;
  onMount(() => field.focus());

  return (
    <Portal>
      <div class={overlayClass} data-testid="broadcast-dialog">
        <div role="dialog" aria-modal="true" class={`${overlayBox} w-[420px]`}>
          <div
            class="px-4 py-3 border-b border-neutral-800 text-sm font-display text-neutral-100 break-words"
            data-testid="broadcast-title"
          >
            Broadcast on {props.server.name}
          </div>
          <div class="p-4">
            <input
              ref={field}
              type="text"
              class="input"
              placeholder="Message to all players"
              maxLength={BROADCAST_MAX_CHARS}
              value={text()}
              onInput={(e) => setText(e.currentTarget.value)}
              data-testid="broadcast-text"
            />
          </div>
          <div class="px-4 py-3 border-t border-neutral-800 flex justify-end gap-2">
            <button type="button" class={textButton} onClick={() => props.onCancel()}>
              Cancel
            </button>
            <button
              type="button"
              class={primaryButton}
              disabled={text().trim() === ""}
              onClick={() => props.onSend(text())}
              data-testid="broadcast-send"
            >
              Send
            </button>
          </div>
        </div>
      </div>
    </Portal>
  );
}
