import { describe, expect, it } from "vitest";
import {
  formatEta,
  installProgressPercent,
  installProgressText,
  repairStatusText,
  SpeedMeter,
  type ProgressEntry,
} from "./installText";
import type { RepairEvent } from "./types";

const MiB = 1024 * 1024;
const dl = (downloaded: number, total: number | null, speed_bps = 0, eta_seconds: number | null = null): ProgressEntry => ({
  type: "downloading",
  downloaded,
  total,
  speed_bps,
  eta_seconds,
});

describe("formatEta", () => {
  it.each([
    [0, "1s"],
    [0.4, "1s"],
    [59.2, "60s"],
    [60, "1m"],
    [61.5, "1m 1s"],
    [3599, "59m 59s"],
    [3600, "1h"],
    [3661, "1h 1m"],
    [7199, "1h 59m"],
    [90000, "25h"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("installProgressText and installProgressPercent", () => {
  it.each<[string, ProgressEntry, string, number | undefined]>([
    ["queued", { type: "queued" }, "Queued", undefined],
    [
      "package manifest of a known length",
      { type: "fetching_manifest", downloaded: 4 * MiB, total: 16 * MiB },
      "Fetching package manifest 4.0 MiB / 16.0 MiB",
      25,
    ],
    [
      "package manifest of no known length",
      { type: "fetching_manifest", downloaded: 0, total: null },
      "Fetching package manifest 0 B",
      undefined,
    ],
    [
      "plan, all cached",
      { type: "download_plan", cached: MiB, to_download: 0, total: MiB, files_cached: 120, files_total: 120 },
      "All 120 files cached (1.0 MiB)",
      100,
    ],
    [
      "plan, partly cached",
      { type: "download_plan", cached: 512 * MiB, to_download: 1536 * MiB, total: 2048 * MiB, files_cached: 3, files_total: 9 },
      "Cached 512.0 MiB (25%) - downloading 1.50 GiB",
      25,
    ],
    [
      "plan with no total",
      { type: "download_plan", cached: 0, to_download: 10, total: 0, files_cached: 0, files_total: 1 },
      "Cached 0 B (0%) - downloading 10 B",
      undefined,
    ],
    ["downloading, sized", dl(30 * MiB, 130 * MiB, 10 * MiB, 10), "Downloading 30.0 MiB / 130.0 MiB · 10.0 MiB/s · 10s left", (30 / 130) * 100],
    ["downloading, no total but speed", dl(5 * MiB, null, 2048), "Downloading 5.0 MiB · 2.0 KiB/s", undefined],
    ["downloading, total 0 is no size", dl(5, 0), "Downloading 5 B", undefined],
    ["downloading, slow speed hidden", dl(10, 100, 1024, null), "Downloading 10 B / 100 B", 10],
    ["downloading past its total", dl(200, 100), "Downloading 200 B / 100 B", 100],
    ["resumed", { type: "resumed", from_bytes: 1536 }, "Resuming from 1.5 KiB", undefined],
    ["verifying", { type: "verifying" }, "Verifying integrity", undefined],
    ["extracting 0 of 1", { type: "extracting", file_index: 0, total: 1 }, "Extracting 0/1", 0],
    ["extracting 1 of 1", { type: "extracting", file_index: 1, total: 1 }, "Extracting 1/1", 100],
    ["extracting of 0", { type: "extracting", file_index: 0, total: 0 }, "Extracting 0/0", 0],
    ["an archive's bytes", { type: "extracting", file_index: 512 * 1024 * 1024, total: 2048 * 1024 * 1024, bytes: true }, "Extracting 512.0 MiB / 2.00 GiB", 25],
    ["an archive that could not count its bytes", { type: "extracting", file_index: 1, total: 1, bytes: true }, "Extracting 1/1", 100],
    ["finalizing", { type: "finalizing" }, "Finalizing", undefined],
    ["done", { type: "done" }, "Done", undefined],
    ["failed", { type: "failed", reason: "Version '1.0.0' is already installing" }, "Failed: Version '1.0.0' is already installing", undefined],
    ["unknown type", { type: "surprise" } as unknown as ProgressEntry, "", undefined],
  ])("%s", (_name, entry, text, percent) => {
    expect(installProgressText(entry)).toBe(text);
    const got = installProgressPercent(entry);
    if (percent === undefined) expect(got).toBeUndefined();
    else expect(got).toBeCloseTo(percent, 10);
  });
});

describe("repairStatusText", () => {
  it.each<[RepairEvent, string | undefined]>([
    [{ type: "verifying" }, "Verifying files"],
    [{ type: "checking", file_index: 3, total: 12 }, "Checking 3/12"],
    [{ type: "downloading", file_index: 2, total_files: 5, downloaded: 1024, total: 4096 }, "Repair downloading 2/5: 1.0 KiB / 4.0 KiB"],
    [{ type: "downloading", file_index: 2, total_files: 5, downloaded: 1024, total: null }, "Repair downloading 2/5: 1.0 KiB"],
    [{ type: "downloading", file_index: 1, total_files: 1, downloaded: 7, total: 0 }, "Repair downloading 1/1: 7 B"],
    [{ type: "linking", file_index: 4, total: 5 }, "Restoring file 4/5"],
    [{ type: "done" }, "Repair complete"],
    [{ type: "queued" } as unknown as RepairEvent, undefined],
  ])("%j", (event, text) => {
    expect(repairStatusText(event)).toBe(text);
  });
});

describe("SpeedMeter", () => {
  it("averages from the first message and ignores bytes that were already there", () => {
    const m = new SpeedMeter();
    const first = m.measure({ type: "downloading", downloaded: 10 * MiB, total: 130 * MiB }, 1000);
    expect(first).toMatchObject({ speed_bps: 0, eta_seconds: null });
    // Within a quarter second of the first message the speed stays 0.
    expect(m.measure({ type: "downloading", downloaded: 12 * MiB, total: 130 * MiB }, 1250).speed_bps).toBe(0);
    const later = m.measure({ type: "downloading", downloaded: 30 * MiB, total: 130 * MiB }, 3000);
    expect(later.speed_bps).toBe(10 * MiB);
    expect(later.eta_seconds).toBe(10);
    expect(installProgressText(later)).toBe("Downloading 30.0 MiB / 130.0 MiB · 10.0 MiB/s · 10s left");
  });

  it("says so instead of a speed while no byte has arrived for five seconds", () => {
    const m = new SpeedMeter();
    m.measure({ type: "downloading", downloaded: 0, total: 8 * MiB }, 0);
    const moving = m.measure({ type: "downloading", downloaded: 6 * MiB, total: 8 * MiB }, 2000);
    // The same count again is no byte.
    const same = m.measure({ type: "downloading", downloaded: 6 * MiB, total: 8 * MiB }, 5000);
    const again = m.measure({ type: "downloading", downloaded: 7 * MiB, total: 8 * MiB }, 9000);
    const waiting = new SpeedMeter().measure({ type: "downloading", downloaded: 0, total: 8 * MiB }, 0);
    const cases: [string, ProgressEntry, number | undefined, string][] = [
      ["bytes came 4.999 s ago", moving, 6999, "Downloading 6.0 MiB / 8.0 MiB · 3.0 MiB/s · 1s left"],
      ["none for 5 s", moving, 7000, "Downloading 6.0 MiB / 8.0 MiB · no data for 5s"],
      ["a repeated count does not count as a byte", same, 9500, "Downloading 6.0 MiB / 8.0 MiB · no data for 7s"],
      ["bytes again", again, 9500, "Downloading 7.0 MiB / 8.0 MiB · 796.4 KiB/s · 2s left"],
      ["never a byte since the first message", waiting, 12000, "Downloading 0 B / 8.0 MiB · no data for 12s"],
      ["no clock, no notice", moving, undefined, "Downloading 6.0 MiB / 8.0 MiB · 3.0 MiB/s · 1s left"],
    ];
    for (const [name, entry, now, text] of cases) expect(installProgressText(entry, now), name).toBe(text);
  });

  it("gives a speed but no time left without a total, and none once complete", () => {
    const m = new SpeedMeter();
    m.measure({ type: "downloading", downloaded: 0, total: null }, 0);
    const open = m.measure({ type: "downloading", downloaded: 4 * MiB, total: null }, 2000);
    expect(open).toMatchObject({ speed_bps: 2 * MiB, eta_seconds: null });
    const m2 = new SpeedMeter();
    m2.measure({ type: "downloading", downloaded: 0, total: MiB }, 0);
    expect(m2.measure({ type: "downloading", downloaded: MiB, total: MiB }, 1000).eta_seconds).toBeNull();
  });

  it("never reports a negative gain when the count goes back", () => {
    const m = new SpeedMeter();
    m.measure({ type: "downloading", downloaded: 50, total: 100 }, 0);
    expect(m.measure({ type: "downloading", downloaded: 20, total: 100 }, 1000).speed_bps).toBe(0);
  });
});
