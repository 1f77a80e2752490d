import { createSignal } from "solid-js";
import { Portal } from "solid-js/web";
import { useModalFocus } from "../../components/modal";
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
  let field: HTMLInputElement | undefined;
  let box: HTMLDivElement | undefined;
  useModalFocus(() => box, { onCancel: () => props.onCancel(), initialFocus: () => field });
  const canSend = () => text().trim() !== "";

  return (
    <Portal>
      <div class={overlayClass} data-testid="broadcast-dialog">
        {/* A form, so that Enter in the field sends, as the Send button would. */}
        <div ref={box} role="dialog" aria-modal="true" aria-labelledby="broadcast-title" class={`${overlayBox} w-[420px]`}>
          <form
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              if (canSend()) props.onSend(text());
            }}
          >
            <div
              id="broadcast-title"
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
              <button type="submit" class={primaryButton} disabled={!canSend()} data-testid="broadcast-send">
                Send
              </button>
            </div>
          </form>
        </div>
      </div>
    </Portal>
  );
}
