import { createMemo, createSignal, For, Show, untrack, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { createStore } from "solid-js/store";
import {
  BIND_OPTIONS,
  errorSummary,
  formFromProfile,
  maxPlayersFromInput,
  portFromInput,
  profileFromForm,
  PROFILE_TEXT_LIMITS,
  validateProfileForm,
  type ProfileErrorKey,
  type ProfileForm,
  type ProfileErrors,
} from "../../lib/profileForm";
import type { InstalledVersion, ServerProfile } from "../../lib/types";
import { useModalFocus } from "../../components/modal";
import Select from "../../components/Select";
import { overlayBox, overlayClass, primaryButton, textButton } from "./styles";

export interface ProfileEditorProps {
  profile: ServerProfile;
  isNew: boolean;
  installedVersions: InstalledVersion[];
  onCancel: () => void;
  onSave: (profile: ServerProfile) => void;
}

function Field(props: { caption: string; error?: string; children: JSX.Element }) {
  return (
    <label class="block">
      <span class="block font-display text-[10px] uppercase tracking-[0.2em] text-neutral-400 mb-0.5">
        {props.caption}
      </span>
      {props.children}
      <Show when={props.error}>
        <span class="block mt-0.5 text-[10px] text-red-400 normal-case tracking-normal" data-testid="field-error">
          {props.error}
        </span>
      </Show>
    </label>
  );
}

// The editor's drop-downs in the shared `input` look.
function Choice(props: {
  value: string;
  options: readonly { value: string; label: string }[];
  onChange: (value: string) => void;
  testid: string;
}) {
  return (
    <Select
      class="input"
      value={props.value}
      options={props.options}
      onChange={props.onChange}
      testid={props.testid}
    />
  );
}

export default function ProfileEditor(props: ProfileEditorProps) {
  // Taken once: a later change of the property does not reach an open form.
  const [form, setForm] = createStore(formFromProfile(untrack(() => props.profile)));
  const title = untrack(() => (props.isNew ? "New profile" : `Edit "${props.profile.name}"`));
  const [submitted, setSubmitted] = createSignal(false);
  // Quiet until the first Save; from then on the messages follow the input.
  const errors = (): ProfileErrors => (submitted() ? validateProfileForm(form) : {});

  const fieldClass = (key: keyof ProfileForm) => `input${errors()[key as ProfileErrorKey] ? " border-red-600" : ""}`;

  // A free-text field with its limit and a count of what it holds.
  const TextInput = (p: {
    key: "name" | "server_name" | "server_description";
    placeholder?: string;
    testid: string;
    ref?: (el: HTMLInputElement) => void;
  }) => (
    <>
      <input
        ref={p.ref}
        type="text"
        class={fieldClass(p.key)}
        placeholder={p.placeholder}
        maxLength={PROFILE_TEXT_LIMITS[p.key]}
        value={form[p.key]}
        onInput={(e) => setForm(p.key, e.currentTarget.value)}
        data-testid={p.testid}
      />
      <span
        class={`block mt-0.5 text-right text-[10px] ${
          form[p.key].length > PROFILE_TEXT_LIMITS[p.key] ? "text-red-400" : "text-neutral-400"
        }`}
        data-testid={`${p.testid}-count`}
      >
        {form[p.key].length} / {PROFILE_TEXT_LIMITS[p.key]}
      </span>
    </>
  );
  const PortInput = (p: { key: "game_port" | "query_port"; testid: string }) => (
    <input
      type="number"
      min="1024"
      max="65535"
      placeholder="auto"
      class={fieldClass(p.key)}
      value={form[p.key]}
      onInput={(e) => setForm(p.key, portFromInput(e.currentTarget.value))}
      data-testid={p.testid}
    />
  );
  const Check = (p: { key: "a2s_enabled" | "public_player_names"; label: string; testid: string }) => (
    <label class="flex items-center gap-2 text-neutral-300">
      <input
        type="checkbox"
        class="w-4 h-4 accent-red-600"
        checked={form[p.key]}
        onChange={(e) => setForm(p.key, e.currentTarget.checked)}
        data-testid={p.testid}
      />
      <span>{p.label}</span>
    </label>
  );
  const versionOptions = createMemo(() => props.installedVersions.map((v) => ({ value: v.version, label: v.version })));

  let box: HTMLDivElement | undefined;
  let firstField: HTMLInputElement | undefined;
  useModalFocus(() => box, { onCancel: () => props.onCancel(), initialFocus: () => firstField });

  function save() {
    setSubmitted(true);
    if (Object.keys(validateProfileForm(form)).length > 0) return;
    props.onSave(profileFromForm(form));
  }

  return (
    <Portal>
      <div class={overlayClass} data-testid="profile-editor">
        {/* A form, so that Enter in a field saves, as the Save button would. The page checks
            the fields itself: the browser's own checks (min, max) would stop the submit
            before the editor could show its messages. */}
        {/* The dialog holds the form: a form has no dialog role of its own to give. */}
        <div
          ref={box}
          role="dialog"
          aria-modal="true"
          aria-labelledby="editor-title"
          class={`${overlayBox} w-[480px] flex flex-col max-h-[90vh]`}
        >
          <form
            noValidate
            class="flex flex-col min-h-0"
            onSubmit={(e) => {
              e.preventDefault();
              save();
            }}
          >
            <div class="px-4 py-3 border-b border-neutral-800 flex items-baseline justify-between gap-3">
              <h2
                id="editor-title"
                class="font-display text-base tracking-wide text-neutral-100 min-w-0 break-words"
                data-testid="editor-title"
              >
                {title}
              </h2>
              <button
                type="button"
                aria-label="Close"
                class="text-lg leading-none text-neutral-400 hover:text-neutral-200"
                onClick={() => props.onCancel()}
              >
                ×
              </button>
            </div>
            {/* Scrolls when the window is too low for the whole form. */}
            <div class="p-4 text-xs space-y-2 overflow-y-auto min-h-0">
              <Field caption="Profile name" error={errors().name}>
                <TextInput key="name" placeholder="Main" testid="profile-name" ref={(el) => (firstField = el)} />
              </Field>
              <Field caption="Version">
                <Choice
                  value={form.version}
                  options={versionOptions()}
                  onChange={(v) => setForm("version", v)}
                  testid="profile-version"
                />
              </Field>
              <Field caption="Server name (shown to clients)" error={errors().server_name}>
                <TextInput key="server_name" placeholder="Quillhaven" testid="profile-server-name" />
              </Field>
              <Field caption="Description" error={errors().server_description}>
                <TextInput key="server_description" testid="profile-description" />
              </Field>
              <div class="grid grid-cols-2 gap-2">
                <Field caption="Max players" error={errors().max_players}>
                  <input
                    type="number"
                    min="1"
                    max="64"
                    class={fieldClass("max_players")}
                    value={form.max_players}
                    onInput={(e) => setForm("max_players", maxPlayersFromInput(e.currentTarget.value))}
                    data-testid="profile-max-players"
                  />
                </Field>
                <Field caption="Game port (blank = auto)" error={errors().game_port}>
                  <PortInput key="game_port" testid="profile-game-port" />
                </Field>
              </div>
              <div class="grid grid-cols-2 gap-2">
                <Field caption="Bind (game)">
                  <Choice value={form.bind} options={BIND_OPTIONS} onChange={(v) => setForm("bind", v)} testid="profile-bind" />
                </Field>
                <Field caption="Bind (query)">
                  <Choice
                    value={form.query_bind}
                    options={BIND_OPTIONS}
                    onChange={(v) => setForm("query_bind", v)}
                    testid="profile-query-bind"
                  />
                </Field>
              </div>
              <Field caption="Query port (blank = game + 1)" error={errors().query_port}>
                <PortInput key="query_port" testid="profile-query-port" />
              </Field>
              <Check key="a2s_enabled" label="A2S UDP query (Valve server-browser compat)" testid="profile-a2s" />
              <Check key="public_player_names" label="Expose player names in /status" testid="profile-public-names" />
            </div>
            <div class="px-4 py-3 border-t border-neutral-800 flex items-center justify-end gap-3">
              <Show when={errorSummary(errors())}>
                {(text) => (
                  <span class="mr-auto text-[10px] text-red-400" data-testid="editor-summary">
                    {text()}
                  </span>
                )}
              </Show>
              <button type="button" class={textButton} onClick={() => props.onCancel()}>
                Cancel
              </button>
              <button type="submit" class={primaryButton} data-testid="editor-save">
                Save
              </button>
            </div>
          </form>
        </div>
      </div>
    </Portal>
  );
}
