// axe-core's accessibility rules run in the window's page, on what it shows at the moment.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { repoRoot } from "./env.mjs";

const require = createRequire(path.join(repoRoot, "ui/package.json"));
const source = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The findings of `rules` (axe rule ids; all of axe's WCAG A and AA and best-practice rules
// when left out), each as "rule: target, target…".
export async function axeFindings(win, rules = null) {
  if (!(await win.script(() => typeof window.axe === "object"))) await win.driver.executeScript(source);
  const runOnly = rules ? { type: "rule", values: rules } : { type: "tag", values: ["wcag2a", "wcag2aa", "best-practice"] };
  const found = await win.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { runOnly: arguments[0], resultTypes: ["violations"] })
       .then((r) => done(r.violations.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "))))
       .catch((e) => done(["axe failed: " + e]));`,
    runOnly,
  );
  return found;
}
