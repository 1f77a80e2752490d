// Class recipes shared by the Dedicated Servers screen and its two overlays.
export const overlayClass = "fixed inset-0 z-40 flex items-center justify-center bg-black/60 backdrop-blur-sm";
export const overlayBox = "bg-neutral-900 border border-neutral-800 rounded-lg shadow-2xl shadow-black/50 max-w-[90vw]";
export const primaryButton =
  "bg-red-700 hover:bg-red-600 text-white font-semibold text-xs px-3 py-1 rounded disabled:opacity-50";
export const textButton = "text-xs text-neutral-400 hover:text-neutral-200 px-3 py-1";

const rowButtonBase = "text-[10px] px-2 py-0.5 rounded";
export const rowButton = {
  neutral: `${rowButtonBase} text-neutral-400 hover:text-neutral-100 hover:bg-neutral-800/60`,
  caution: `${rowButtonBase} text-yellow-300 hover:text-yellow-100 hover:bg-yellow-900/30`,
  danger: `${rowButtonBase} text-red-300 hover:text-red-100 hover:bg-red-900/30`,
  go: `${rowButtonBase} text-green-300 hover:text-green-100 hover:bg-green-900/30`,
} as const;
