import { describe, expect, it } from "vitest";
import {
  connectorPathData,
  filterByChannel,
  formatReleaseDate,
  installedSummary,
  libraryRows,
  noteLines,
  repairResultText,
  rowMetaText,
  summarizeIssues,
  verifyResultText,
} from "./library";
import type { AvailableVersion, InstalledVersion } from "./types";

const row = (version: string, channel: string | null): AvailableVersion => ({
  version,
  channel,
  released_at: "2026-01-01T00:00:00Z",
  release_notes_md: null,
  yanked: false,
  size_bytes: 0,
  installed: false,
  dedup_available: false,
});

describe("filterByChannel", () => {
  const rows = [row("3.0.0", "nightly"), row("2.0.0", null), row("1.1.0", "qa"), row("1.0.0", "stable"), row("0.9.0", "QA")];
  it.each([
    ["all", ["3.0.0", "2.0.0", "1.1.0", "1.0.0", "0.9.0"]],
    ["", ["3.0.0", "2.0.0", "1.1.0", "1.0.0", "0.9.0"]],
    ["qa", ["1.1.0"]],
    ["stable", ["1.0.0"]],
    ["beta", []],
  ])("channel %j keeps %j in order", (channel, versions) => {
    expect(filterByChannel(rows, channel).map((r) => r.version)).toEqual(versions);
  });
});

describe("summarizeIssues", () => {
  const issues = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `f${i}`, reason: "missing" }));
  it.each([
    [0, ""],
    [1, "f0 (missing)"],
    [3, "f0 (missing); f1 (missing); f2 (missing)"],
    [4, "f0 (missing); f1 (missing); f2 (missing); +1 more"],
    [5, "f0 (missing); f1 (missing); f2 (missing); +2 more"],
  ])("%i issues", (n, text) => {
    expect(summarizeIssues(issues(n))).toBe(text);
  });
  it("writes each reason as given", () => {
    expect(summarizeIssues([{ path: "bin/game", reason: "size mismatch: expected 4 bytes, got 3" }])).toBe(
      "bin/game (size mismatch: expected 4 bytes, got 3)",
    );
  });
});

describe("installedSummary", () => {
  it.each([
    [1, "1 version downloaded"],
    [2, "2 versions downloaded"],
    [12, "12 versions downloaded"],
  ])("%i", (n, text) => expect(installedSummary(n)).toBe(text));
});

describe("noteLines", () => {
  it("applies the first rule that fits, untrimmed", () => {
    const md = [
      "# Title",
      "## Fixes",
      "### Deeper",
      "- item one",
      "*\tstarred",
      "  - indented",
      "-glued",
      "-",
      "   ",
      "",
      "<b>bold</b> & <script>x()</script>",
      "#nospace",
      "##  two spaces",
    ].join("\r\n");
    expect(noteLines(md)).toEqual([
      { kind: "heading", text: "Title" },
      { kind: "subheading", text: "Fixes" },
      { kind: "plain", text: "### Deeper" },
      { kind: "item", text: "item one" },
      { kind: "item", text: "starred" },
      { kind: "plain", text: "  - indented" },
      { kind: "plain", text: "-glued" },
      { kind: "plain", text: "-" },
      { kind: "blank" },
      { kind: "blank" },
      { kind: "plain", text: "<b>bold</b> & <script>x()</script>" },
      { kind: "plain", text: "#nospace" },
      { kind: "subheading", text: " two spaces" },
    ]);
  });

  it("splits at line feeds with or without a carriage return, keeping a lone one", () => {
    expect(noteLines("a\nb\r\nc\rd")).toEqual([
      { kind: "plain", text: "a" },
      { kind: "plain", text: "b" },
      { kind: "plain", text: "c\rd" },
    ]);
  });
});

describe("connectorPathData", () => {
  it("runs from under the card to 8 px before the row's middle, one decimal each", () => {
    const body = { top: 100, left: 50, bottom: 600, height: 500 };
    const card = { top: 100, left: 50, bottom: 180, height: 80 };
    const r = { top: 300, left: 90, bottom: 350, height: 50 };
    expect(connectorPathData(body, card, r)).toBe("M 14.0 82.0 L 14.0 215.0 Q 14.0 225.0 24.0 225.0 L 32.0 225.0");
  });

  it("never bends above its start nor reaches past its end", () => {
    const body = { top: 0, left: 0, bottom: 100, height: 100 };
    const card = { top: 0, left: 0, bottom: 40.25, height: 40.25 };
    const r = { top: 38, left: 20, bottom: 48, height: 10 };
    expect(connectorPathData(body, card, r)).toBe("M 14.0 42.3 L 14.0 42.3 Q 14.0 43.0 12.0 43.0 L 12.0 43.0");
  });
});

describe("verify and repair banners", () => {
  const issues = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `f${i}`, reason: "missing" }));
  it.each([
    [{ ok: true, issues: [], checked_files: 12 }, { success: "1.0.0 verified (12 files checked)" }],
    [
      { ok: false, issues: issues(5), checked_files: 12 },
      { error: "1.0.0 has 5 issue(s): f0 (missing); f1 (missing); f2 (missing); +2 more" },
    ],
    [{ ok: false, issues: issues(1), checked_files: 2 }, { error: "1.0.0 has 1 issue(s): f0 (missing)" }],
  ])("verify %#", (report, banner) => expect(verifyResultText("1.0.0", report)).toEqual(banner));

  it.each([
    [{ repaired_files: 0, remaining_issues: [] }, { success: "Repaired 0 file(s) in 1.0.0" }],
    [{ repaired_files: 3, remaining_issues: [] }, { success: "Repaired 3 file(s) in 1.0.0" }],
    [
      {
        repaired_files: 0,
        remaining_issues: [
          { path: "<install>", reason: "this legacy archive install has no per-file manifest; delete and reinstall to repair" },
        ],
      },
      {
        error:
          "1.0.0 still has 1 issue(s): <install> (this legacy archive install has no per-file manifest; delete and reinstall to repair)",
      },
    ],
  ])("repair %#", (report, banner) => expect(repairResultText("1.0.0", report)).toEqual(banner));
});

const installedRow = (version: string): InstalledVersion => ({
  version,
  platform: "windows-x86_64",
  installed_at: "2026-12-01T10:00:00Z",
  client_exe: "bin/client",
  server_exe: null,
  size_bytes_on_disk: 4096,
  running: false,
});

describe("libraryRows", () => {
  it("puts installed versions the listing does not name after the listed ones, once each", () => {
    const listed = [{ ...row("3.0", "qa"), installed: true }, row("2.0", "qa")];
    const rows = libraryRows(listed, [installedRow("1.0"), installedRow("3.0"), installedRow("0.9"), installedRow("1.0")]);
    expect(rows.map((r) => [r.version, r.unlisted])).toEqual([
      ["3.0", false],
      ["2.0", false],
      ["1.0", true],
      ["0.9", true],
    ]);
    // An unlisted row tells what its record knows, and is installed.
    expect(rows[2]).toMatchObject({ installed: true, released_at: "2026-12-01T10:00:00Z", size_bytes: 4096, channel: null });
  });

  it("names nothing unlisted while the install list is empty or every install is listed", () => {
    expect(libraryRows([row("1.0", "qa")], []).map((r) => r.unlisted)).toEqual([false]);
    expect(libraryRows([], [installedRow("1.0")]).map((r) => r.unlisted)).toEqual([true]);
  });
});

describe("rowMetaText", () => {
  const at = "2026-12-01T10:00:00Z";
  it.each([
    [{ unlisted: false, released_at: at, size_bytes: 3 * 1024 * 1024 }, `Released ${formatReleaseDate(at)} · 3.0 MiB`],
    [{ unlisted: false, released_at: at, size_bytes: 0 }, `Released ${formatReleaseDate(at)} · 0 B`],
    [{ unlisted: true, released_at: at, size_bytes: 4096 }, `Installed ${formatReleaseDate(at)} · 4.0 KiB`],
    // list_installed does not measure a size: none is shown rather than "0 B".
    [{ unlisted: true, released_at: at, size_bytes: 0 }, `Installed ${formatReleaseDate(at)}`],
  ])("%o", (row, text) => expect(rowMetaText(row)).toBe(text));
});

describe("formatReleaseDate", () => {
  it("writes the date as toLocaleDateString does, and a text that is no date as sent", () => {
    for (const at of ["2026-11-20T10:00:00Z", "1999-01-31T23:59:59+00:00"]) {
      expect(formatReleaseDate(at)).toBe(new Date(at).toLocaleDateString());
    }
    expect(formatReleaseDate("soon")).toBe("soon");
  });
});
