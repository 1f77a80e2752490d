import assert from "node:assert/strict";
import { sleep, waitFor } from "../lib/env.mjs";
import { drawn } from "../lib/focus.mjs";
import { By, withWindow } from "../lib/window.mjs";
import { row, serveRelease, writeRelease } from "../library/fixture.mjs";

const LISTINGS = ["get_config", "list_available", "list_installed", "get_data_size"];
// Downloads of files whose path holds "slow-" pause for 8 s after 200,000 bytes.
const STALL = ["--fault-path", "slow-", "--stall-after", "200000", "--stall-seconds", "8"];
const MiB = 1024 * 1024;

async function withLibrary(size, versions, body) {
  const release = writeRelease(versions);
  const server = await serveRelease(release.root, STALL);
  try {
    const settings = { manifest_base_url: server.baseUrl, channel: "qa" };
    await withWindow({ size, settings, caFile: server.caFile }, async (win) => {
      await win.waitFor("[data-testid=version-row]");
      await body(win);
    });
  } finally {
    await server.stop();
  }
}

const action = (win, version) =>
  win.script((sel) => {
    for (const [id, label] of [["row-download", "Download"], ["row-cancel", "Cancel"], ["row-play", "Play"]]) {
      if (document.querySelector(`${sel} [data-testid=${id}]`)) return label;
    }
    return null;
  }, row(version));
const waitAction = (win, version, label, timeout = 30_000) =>
  waitFor(async () => (await action(win, version)) === label, { timeout, what: `${version} to offer ${label}` });

const status = (win, version) => win.textOf(`${row(version)} [data-testid=install-status]`);

const menuItem = (win, version, label) =>
  win.driver.findElement(By.xpath(`//*[@data-version="${version}"]//*[@role="menuitem"][normalize-space(.)="${label}"]`));

// Text under the connector: every text box of the Library's body that the line's two straight
// runs (down from the card, then right to the row) pass through.
function textUnderConnector() {
  const bodyEl = document.querySelector("[data-testid=library-body]");
  const d = document.querySelector("[data-testid=connector-path]")?.getAttribute("d");
  if (!bodyEl || !d) return null;
  const b = bodyEl.getBoundingClientRect();
  const [x0, yStart, , , , yRow, , , xEnd] = d.match(/-?\d+\.\d/g).map(Number);
  const runs = [
    { x1: x0, x2: x0, y1: yStart, y2: yRow },
    { x1: x0, x2: xEnd, y1: yRow, y2: yRow },
  ].map((r) => ({ x1: b.left + r.x1 - 1, x2: b.left + r.x2 + 1, y1: b.top + r.y1 - 1, y2: b.top + r.y2 + 1 }));
  const hits = [];
  const walker = document.createTreeWalker(document.querySelector("[data-testid=screen-scroll]"), NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const node = walker.currentNode;
    if (!node.textContent.trim() || node.parentElement.closest("svg")) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const t of range.getClientRects()) {
      if (runs.some((r) => t.left < r.x2 && t.right > r.x1 && t.top < r.y2 && t.bottom > r.y1)) {
        hits.push(node.textContent.trim().slice(0, 60));
        break;
      }
    }
  }
  return hits;
}

export const tests = [
  {
    needs: [...LISTINGS, "install_version", "cancel_install", "launch_version", "set_last_played"],
    name: "Library: a double click on Download does not cancel; Cancel, install, Play, the row menu and the delete dialog",
    async run(size) {
      const versions = [
        { version: "2.0.0", file: "slow-2.0.0.zip", released_at: "2026-11-20T10:00:00Z", pad: 2 * MiB },
        { version: "1.0.0", released_at: "2026-11-01T10:00:00Z", pad: 512 * 1024 },
      ];
      await withLibrary(size, versions, async (win) => {
        await win.screenshot("library");

        // The second click of the double click lands on "Cancel", which took Download's place.
        await win.mouseOn(`${row("2.0.0")} [data-testid=row-download]`, 1, { repeat: 2 });
        await waitAction(win, "2.0.0", "Cancel", 5_000);
        await waitFor(async () => /^Downloading .+ \/ .+/.test((await status(win, "2.0.0")) ?? ""), {
          timeout: 15_000,
          what: "download progress",
        });
        assert.ok(await win.exists(`${row("2.0.0")} [data-testid=install-bar-fill]`), "no progress bar");
        await win.screenshot("library-downloading");
        await sleep(1_000);
        assert.equal(win.pageCalls("install_version"), 1);
        assert.equal(win.pageCalls("cancel_install"), 0, "the double click cancelled the install");
        assert.equal(await action(win, "2.0.0"), "Cancel");

        // A deliberate Cancel works; it ends the install once the stalled bytes move again.
        await win.mouseOn(`${row("2.0.0")} [data-testid=row-cancel]`);
        await waitFor(() => win.pageCalls("cancel_install") === 1, { what: "cancel_install" });
        await waitAction(win, "2.0.0", "Download", 20_000);
        assert.equal(await status(win, "2.0.0"), null, "a cancel shows no failure");

        await win.click(`${row("1.0.0")} [data-testid=row-download]`);
        await waitAction(win, "1.0.0", "Play");
        await win.click(`${row("1.0.0")} [data-testid=row-play]`);
        await win.waitFor("[data-testid=last-played-card]");
        await win.waitFor("[data-testid=connector-path]");
        await waitFor(() => win.world.readSettings().last_played_version === "1.0.0", { what: "last played stored" });

        await win.click(`${row("1.0.0")} [data-testid=row-menu-button]`);
        await win.waitFor(`${row("1.0.0")} [role=menu]`);
        const items = await win.script(
          (sel) => [...document.querySelectorAll(sel)].map((i) => i.textContent.trim()),
          `${row("1.0.0")} [role=menuitem]`,
        );
        assert.deepEqual(items, [
          "Open folder",
          "Verify files",
          "Repair files",
          "Delete version",
        ]);
        await win.screenshot("library-row-menu");
        // Whatever this build answers, it lands in a banner docked after the rows, clear of the line.
        await (await menuItem(win, "1.0.0", "Verify files")).click();
        await win.waitFor("[data-testid=error-banner], [data-testid=success-banner]");
        await drawn(win);
        const covered = await win.script(textUnderConnector);
        assert.ok(covered !== null, "the connector is gone");
        assert.deepEqual(covered, [], "the connector runs over text");
        await win.screenshot("library-connector-banner");
        // The check sees a banner's text once one stands in the line's way, between the card and the rows.
        await win.script(() => {
          const messages = document.querySelector("[data-testid=library-messages]");
          messages.classList.remove("pl-10");
          const copy = document.querySelector("[data-testid=library-banners] [role]").cloneNode(true);
          copy.setAttribute("data-testid", "banner-copy");
          messages.append(copy);
        });
        const inTheWay = await win.script(textUnderConnector);
        assert.ok(inTheWay.length > 0, "a banner under the line went unnoticed");
        await win.script(() => {
          document.querySelector("[data-testid=banner-copy]").remove();
          document.querySelector("[data-testid=library-messages]").classList.add("pl-10");
        });

        await win.click(`${row("1.0.0")} [data-testid=row-menu-button]`);
        await (await menuItem(win, "1.0.0", "Delete version")).click();
        await win.waitFor("[data-testid=confirm-dialog]");
        assert.equal(await win.text("[data-testid=confirm-dialog] h2"), "Delete this version?");
        await win.screenshot("library-delete-dialog");
        win.key("Escape");
        await win.gone("[data-testid=confirm-dialog]");
        assert.equal(await action(win, "1.0.0"), "Play");
      });
    },
  },
];
