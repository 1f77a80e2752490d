import { createSignal } from "solid-js";
import launcherIcon from "../assets/launcher_icon.png";
import { getAppVersion } from "../lib/api";

export default function About() {
  const [version, setVersion] = createSignal<string | null>(null);
  getAppVersion().then(setVersion, (err) => console.error("getAppVersion:", err));

  return (
    <div class="p-6 max-w-2xl">
      <h1 class="font-display text-2xl tracking-wide text-neutral-100">About</h1>
      <div class="mt-1 font-sans text-xs text-neutral-400">Quillhaven Launcher</div>
      <div class="mt-8 flex items-start gap-5">
        <img
          src={launcherIcon}
          alt=""
          draggable={false}
          class="w-24 h-24 rounded-xl shadow-lg shadow-black/40 ring-1 ring-yellow-500/30"
        />
        <div class="font-serif text-neutral-300 text-base leading-relaxed">
          <div class="font-display text-lg text-neutral-100">Quillhaven Launcher</div>
          <div class="mt-0.5 text-xs text-yellow-200/70 uppercase tracking-[0.25em]" data-testid="about-version">
            v{version() ?? "…"}
          </div>
          <p class="mt-3 max-w-md">Distributes builds of Quillhaven for game testing.</p>
        </div>
      </div>
    </div>
  );
}
