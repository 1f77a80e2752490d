import type { JSX } from "solid-js";
import { Outline } from "../../components/icons";

export function PlayIcon(props: { size: number }) {
  return (
    <svg width={props.size} height={props.size} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <path d="M8 5v14l11-7z" />
    </svg>
  );
}

export function DotsIcon() {
  return (
    <svg width="15" height="15" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <circle cx="5" cy="12" r="2" />
      <circle cx="12" cy="12" r="2" />
      <circle cx="19" cy="12" r="2" />
    </svg>
  );
}

function Line(props: { children: JSX.Element }) {
  return <Outline size={14}>{props.children}</Outline>;
}

export function FolderIcon() {
  return (
    <Line>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
    </Line>
  );
}

export function CheckIcon() {
  return (
    <Line>
      <path d="M5 12.5l4.5 4.5L19 7.5" />
    </Line>
  );
}

export function WrenchIcon() {
  return (
    <Line>
      <circle cx="16" cy="8" r="4" />
      <path d="M13.2 10.8L5 19" />
    </Line>
  );
}

export function TrashIcon() {
  return (
    <Line>
      <path d="M4 7h16" />
      <path d="M9 7V4h6v3" />
      <path d="M6 7l1 13h10l1-13" />
      <path d="M10 11v6M14 11v6" />
    </Line>
  );
}
