import type { JSX } from "solid-js";

// Stroked 24-unit icon drawn in the current text colour.
export function Outline(props: { size?: number; children: JSX.Element }) {
  return (
    <svg
      width={props.size ?? 16}
      height={props.size ?? 16}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {props.children}
    </svg>
  );
}

export function GearIcon() {
  return (
    <Outline>
      <path d="M19.60 12.00 L21.96 12.94 L21.56 14.94 L19.02 14.91 L17.37 17.37 L18.37 19.71 L16.68 20.84 L14.91 19.02 L12.00 19.60 L11.06 21.96 L9.06 21.56 L9.09 19.02 L6.63 17.37 L4.29 18.37 L3.16 16.68 L4.98 14.91 L4.40 12.00 L2.04 11.06 L2.44 9.06 L4.98 9.09 L6.63 6.63 L5.63 4.29 L7.32 3.16 L9.09 4.98 L12.00 4.40 L12.94 2.04 L14.94 2.44 L14.91 4.98 L17.37 6.63 L19.71 5.63 L20.84 7.32 L19.02 9.09Z" />
      <circle cx="12" cy="12" r="3" />
    </Outline>
  );
}

export function InfoIcon() {
  return (
    <Outline>
      <circle cx="12" cy="12" r="10" />
      <path d="M12 16v-4" />
      <path d="M12 8h.01" />
    </Outline>
  );
}
