// How much script a tick costs with a large catalogue on screen. The tick
// arrives every second; it must redraw the timer and leave the task list
// alone. Measured with Chromium's own count of script time for the page
// (Performance.getMetrics "ScriptDuration"), which also counts the little
// script that plays the event and waits for the redraw: the figure is an
// upper bound.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bigCatalogue, taskList } from "../src/testing/catalogue";
import { makeStatus } from "../src/testing/fixtures";
import type { TickPayload } from "../src/types";
import { screenshotDir, useBrowserSession } from "./harness";

const session = useBrowserSession();

const PROJECTS = 50;
const TASKS_PER_PROJECT = 40;
const SAMPLES = 40;
const BUDGET_MS = 4;

function summary(samples: number[]) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
  const round = (v: number) => Math.round(v * 1000) / 1000;
  return { min: round(sorted[0]!), median: round(at(0.5)), p90: round(at(0.9)), max: round(sorted.at(-1)!) };
}

describe("a tick with 2,000 tasks in 50 projects", () => {
  it(`costs under ${BUDGET_MS} ms of script (median of ${SAMPLES})`, async () => {
    const groups = bigCatalogue(PROJECTS, TASKS_PER_PROJECT);
    const running = groups[7]!.tasks[3]!.id;
    const view = await session.open({
      script: {
        app_status: [{ ok: makeStatus({ logged_in: true, email: "ann@example.com", tracking: true, task_id: running }) }],
        list_tasks: [{ ok: taskList(groups) }],
        default_notes: [{ ok: { [groups[0]!.tasks[0]!.id]: "A note" } }],
      },
    });
    const { page } = view;
    await page.getByText(`(${PROJECTS * TASKS_PER_PROJECT} tasks)`).waitFor();
    // The list is drawn in steps after the first screenful; measure once it is whole.
    await expect.poll(() => page.locator(".task").count()).toBe(PROJECTS * TASKS_PER_PROJECT);

    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const scriptSeconds = async () =>
      (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration")!.value;

    /** Plays one event and waits until the timer's text changed, or 0 ms when `redraw` is false. */
    const play = (event: string, payload: TickPayload, redraw: boolean) =>
      page.evaluate(
        async ([name, json, wait]) => {
          const timer = document.querySelector(".timer")!;
          const drawn = new Promise<void>((resolve) => {
            if (!wait) return resolve();
            new MutationObserver((_records, observer) => {
              observer.disconnect();
              resolve();
            }).observe(timer, { childList: true, characterData: true, subtree: true });
          });
          window.__tlw.emit(name, json);
          await drawn;
        },
        [event, JSON.stringify(payload), redraw] as const,
      );

    const measure = async (event: string, redraw: boolean) => {
      const samples: number[] = [];
      for (let i = 0; i < SAMPLES; i += 1) {
        const payload = { tracking: true, task_id: running, session_secs: 100 + samples.length + i * 7, today_secs: 5000 + i, comment_required: true };
        const before = await scriptSeconds();
        await play(event, payload, redraw);
        samples.push((await scriptSeconds() - before) * 1000);
      }
      return samples;
    };

    // The same round trip with an event nobody listens to: what the harness itself costs.
    await measure("tracker://tick", true); // warm-up
    const harness = summary(await measure("test://nothing", false));
    const tick = summary(await measure("tracker://tick", true));

    const report = { tasks: PROJECTS * TASKS_PER_PROJECT, projects: PROJECTS, samples: SAMPLES, tick_ms: tick, harness_ms: harness };
    mkdirSync(screenshotDir, { recursive: true });
    writeFileSync(join(screenshotDir, "..", "tick-render.json"), `${JSON.stringify(report, null, 2)}\n`);
    console.log(`tick re-render script time: ${JSON.stringify(report)}`);

    expect(tick.median).toBeLessThan(BUDGET_MS);
    expect(await page.locator(".timer").textContent()).not.toBe("00:00:00");
  });
});
