// Placeholder until the Dedicated Servers screen is built.
export default function DedicatedServers() {
  return (
    <div class="p-6 max-w-4xl">
      <h1 class="font-display text-2xl tracking-wide text-neutral-100">Dedicated Servers</h1>
    </div>
  );
}
