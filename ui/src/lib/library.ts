import { formatBytes } from "./format";
import type { AvailableVersion, FileIssue, InstalledVersion, RepairReport, VerifyReport } from "./types";

// A row of the Library: a listed version, or an installed one the listing does not name,
// drawn from its install record (its date is the install's, its size the one on disk).
export interface LibraryRow extends AvailableVersion {
  unlisted: boolean;
}

// The listed rows in the command's order, then the installed versions that they do not name,
// in list_installed's order.
export function libraryRows(listed: readonly AvailableVersion[], installed: readonly InstalledVersion[]): LibraryRow[] {
  const named = new Set<string>();
  const rows: LibraryRow[] = [];
  for (const r of listed) {
    named.add(r.version);
    rows.push({ ...r, unlisted: false });
  }
  for (const i of installed) {
    if (named.has(i.version)) continue;
    named.add(i.version);
    rows.push({
      version: i.version,
      channel: null,
      released_at: i.installed_at,
      release_notes_md: null,
      yanked: false,
      size_bytes: i.size_bytes_on_disk,
      installed: true,
      dedup_available: false,
      unlisted: true,
    });
  }
  return rows;
}

// Rows of the chosen channel, in the command's order. "all" and an empty setting show
// everything, rows without a channel included.
export function filterByChannel(rows: readonly AvailableVersion[], channel: string): AvailableVersion[] {
  if (channel === "all" || channel === "") return [...rows];
  return rows.filter((r) => r.channel === channel);
}

export function summarizeIssues(issues: readonly FileIssue[]): string {
  const head = issues
    .slice(0, 3)
    .map((i) => `${i.path} (${i.reason})`)
    .join("; ");
  return issues.length > 3 ? `${head}; +${issues.length - 3} more` : head;
}

export function installedSummary(count: number): string {
  return `${count} ${count === 1 ? "version" : "versions"} downloaded`;
}

export function hasNotes(md: string | null | undefined): md is string {
  return typeof md === "string" && md.trim() !== "";
}

export type NoteLine =
  | { kind: "blank" }
  | { kind: "subheading"; text: string }
  | { kind: "heading"; text: string }
  | { kind: "item"; text: string }
  | { kind: "plain"; text: string };

// Line rules of the release notes. Lines are not trimmed first, so an indented list
// line, a dash glued to its text and "### " all stay plain lines.
export function noteLines(md: string): NoteLine[] {
  return md.split(/\r?\n/).map((line): NoteLine => {
    if (line.trim() === "") return { kind: "blank" };
    if (line.startsWith("## ")) return { kind: "subheading", text: line.slice(3) };
    if (line.startsWith("# ")) return { kind: "heading", text: line.slice(2) };
    const item = /^[-*]\s+/.exec(line);
    if (item) return { kind: "item", text: line.slice(item[0].length) };
    return { kind: "plain", text: line };
  });
}

// The release date as the web view's locale writes a date; a text that is no date stays as sent.
// One formatter for every row: a locale's formatter costs far more to make than to use, and a
// large channel draws a thousand dates. It writes what toLocaleDateString() writes.
let dateFormat: Intl.DateTimeFormat | undefined;
export function formatReleaseDate(rfc3339: string): string {
  const d = new Date(rfc3339);
  if (Number.isNaN(d.getTime())) return rfc3339;
  dateFormat ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "numeric", day: "numeric" });
  return dateFormat.format(d);
}

// The line under a row's name. An unlisted row's size comes from list_installed, which does
// not measure it (0): a size not known is left out rather than shown as "0 B".
export function rowMetaText(row: Pick<LibraryRow, "unlisted" | "released_at" | "size_bytes">): string {
  const date = formatReleaseDate(row.released_at);
  if (row.unlisted) return row.size_bytes > 0 ? `Installed ${date} · ${formatBytes(row.size_bytes)}` : `Installed ${date}`;
  return `Released ${date} · ${formatBytes(row.size_bytes)}`;
}

export interface Box {
  top: number;
  left: number;
  bottom: number;
  height: number;
}

// Path of the connector from under the card to the left edge of the row, relative to the
// body box: down at x 14, a 10 px bend, then across to 8 px before the row.
export function connectorPathData(body: Box, card: Box, row: Box): string {
  const x0 = 14;
  const yStart = card.bottom - body.top + 2;
  const xEnd = row.left - body.left - 8;
  const yRow = row.top - body.top + row.height / 2;
  const yBend = Math.max(yStart, yRow - 10);
  const xCurve = Math.min(xEnd, x0 + 10);
  const f = (n: number) => n.toFixed(1);
  return `M ${f(x0)} ${f(yStart)} L ${f(x0)} ${f(yBend)} Q ${f(x0)} ${f(yRow)} ${f(xCurve)} ${f(yRow)} L ${f(xEnd)} ${f(yRow)}`;
}

export type BannerText = { success: string } | { error: string };

export function verifyResultText(version: string, report: VerifyReport): BannerText {
  if (report.ok) return { success: `${version} verified (${report.checked_files} files checked)` };
  return { error: `${version} has ${report.issues.length} issue(s): ${summarizeIssues(report.issues)}` };
}

export function repairResultText(version: string, report: RepairReport): BannerText {
  const left = report.remaining_issues;
  if (left.length > 0) return { error: `${version} still has ${left.length} issue(s): ${summarizeIssues(left)}` };
  return { success: `Repaired ${report.repaired_files} file(s) in ${version}` };
}
