import type { JSX, ParentProps } from "solid-js";

// The page's one red or green message box: the Library, the Servers screen and the uninstall
// dialog differ only in size and spacing. Long unbroken texts (digests, paths) wrap inside
// the box instead of widening the page.
export type BannerTone = "error" | "success";
export type BannerSize = "sm" | "xs" | "compact";

const tones: Record<BannerTone, string> = {
  error: "bg-red-900/30 border-red-800 text-red-200",
  success: "bg-green-900/20 border-green-800/70 text-green-200",
};
const sizes: Record<BannerSize, string> = {
  sm: "p-3 text-sm",
  xs: "p-2.5 text-xs",
  compact: "p-2 text-xs",
};

export default function MessageBanner(
  props: ParentProps<{
    tone: BannerTone;
    size: BannerSize;
    class?: string;
    testid: string;
    textTestid?: string;
    action?: JSX.Element;
  }>,
) {
  return (
    <div
      role={props.tone === "error" ? "alert" : "status"}
      class={`border rounded flex items-center justify-between gap-3 ${tones[props.tone]} ${sizes[props.size]} ${props.class ?? ""}`}
      data-testid={props.testid}
    >
      <span class="min-w-0 [overflow-wrap:anywhere]" data-testid={props.textTestid}>
        {props.children}
      </span>
      {props.action}
    </div>
  );
}
