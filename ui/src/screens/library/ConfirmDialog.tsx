import { Show } from "solid-js";
import { Portal } from "solid-js/web";
import { useModalFocus } from "../../components/modal";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  variant?: string;
  onConfirm: () => void;
  onCancel: () => void;
}

function ConfirmBox(props: ConfirmDialogProps) {
  let box: HTMLDivElement | undefined;
  let cancelButton: HTMLButtonElement | undefined;
  // Focus starts on the safe answer; Enter presses whichever button has the focus.
  useModalFocus(() => box, { onCancel: () => props.onCancel(), initialFocus: () => cancelButton });

  const confirmClass = () =>
    props.variant === "danger" ? "bg-red-700 hover:bg-red-600 text-white" : "bg-neutral-700 hover:bg-neutral-600 text-white";

  return (
    <div
      class="fixed inset-0 z-50 bg-black/70 backdrop-blur-sm flex items-center justify-center"
      onClick={() => props.onCancel()}
      data-testid="confirm-backdrop"
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        class="bg-neutral-900 border border-neutral-700 rounded-lg shadow-2xl shadow-black/80 p-6 max-w-md w-full mx-4"
        onClick={(e) => e.stopPropagation()}
        data-testid="confirm-dialog"
      >
        <h2 id="confirm-title" class="font-display text-lg tracking-wide text-neutral-100">
          {props.title}
        </h2>
        <p class="mt-2 text-sm text-neutral-400 leading-relaxed [overflow-wrap:anywhere]">{props.message}</p>
        <div class="mt-6 flex justify-end gap-2">
          <button
            type="button"
            ref={cancelButton}
            class="px-4 py-1.5 bg-neutral-800 hover:bg-neutral-700 text-neutral-200 text-sm rounded"
            onClick={() => props.onCancel()}
            data-testid="confirm-cancel"
          >
            {props.cancelText ?? "Cancel"}
          </button>
          <button
            type="button"
            class={`px-4 py-1.5 font-semibold text-sm rounded shadow ${confirmClass()}`}
            onClick={() => props.onConfirm()}
            data-testid="confirm-ok"
          >
            {props.confirmText ?? "Confirm"}
          </button>
        </div>
      </div>
    </div>
  );
}

export default function ConfirmDialog(props: ConfirmDialogProps) {
  return (
    <Portal>
      <Show when={props.open}>
        <ConfirmBox {...props} />
      </Show>
    </Portal>
  );
}
