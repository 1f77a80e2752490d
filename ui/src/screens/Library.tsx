// Placeholder until the Library screen is built.
export default function Library() {
  return (
    <div class="p-6 max-w-3xl">
      <h1 class="font-display text-2xl tracking-wide text-neutral-100">Library</h1>
    </div>
  );
}
