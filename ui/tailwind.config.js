/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      fontFamily: {
        sans: ["Inter", "Segoe UI", "system-ui", "sans-serif"],
        display: ["Cinzel", "Times New Roman", "serif"],
        serif: ["EB Garamond", "Georgia", "serif"],
        mono: ["JetBrains Mono", "Consolas", "monospace"],
      },
      keyframes: {
        "toast-pop": {
          "0%": { opacity: "0", transform: "translateY(6px)" },
          "15%": { opacity: "1", transform: "translateY(0)" },
          "85%": { opacity: "1", transform: "translateY(0)" },
          "100%": { opacity: "0", transform: "translateY(-2px)" },
        },
      },
      animation: {
        "toast-pop": "toast-pop 1s ease-in-out 1 forwards",
      },
    },
  },
  plugins: [],
};
