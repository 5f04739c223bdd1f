import { describe, expect, it } from "vitest";
import type { Notice } from "../src/types";
import { POPUP_VIEWPORT, useBrowserSession, type StubbedPage } from "./harness";

const session = useBrowserSession();

const notices: Record<string, Notice> = {
  idle: { kind: "idle", title: "You have been idle", body: "No keyboard or mouse activity for 5 minutes. Was this time work?" },
  irregularity: { kind: "irregularity", title: "Unusual activity", body: "Tracking was stopped because of an input pattern that looks automated." },
  reminder: { kind: "reminder", title: "You are not tracking", body: "Pick a task to start recording your time." },
};

function openPopup(notice: Notice | null, colorScheme: "light" | "dark" = "light") {
  return session.open({
    query: "?popup=1",
    viewport: POPUP_VIEWPORT,
    colorScheme,
    script: { popup_state: [{ ok: notice }], popup_action: [{ ok: null }] },
  });
}

const edgeColour = (view: StubbedPage) => view.page.locator("main.popup").evaluate((el) => getComputedStyle(el).borderLeftColor);

describe("popup view", () => {
  it.each([
    ["idle", "Resume", "rgb(190, 18, 60)"],
    ["irregularity", "Resume", "rgb(190, 18, 60)"],
    ["reminder", "Open tracker", "rgb(37, 99, 199)"],
  ])("shows a %s notice with its buttons and edge", async (kind, primary, edge) => {
    const open = await openPopup(notices[kind]!);
    const { page } = open;
    await page.getByText(notices[kind]!.title).waitFor();
    expect(await page.locator("main").getAttribute("class")).toBe(`popup ${kind}`);
    expect(await page.getByRole("button").allTextContents()).toEqual(["Remind me later", primary]);
    expect(await edgeColour(open)).toBe(edge);
    const box = await page.locator("main.popup").boundingBox();
    expect(box!.height).toBe(POPUP_VIEWPORT.height);
    await open.shot(`popup-${kind}-light`);

    await page.getByRole("button", { name: "Remind me later" }).click();
    await page.getByRole("button", { name: primary }).click();
    expect((await open.callsOf("popup_action")).map((c) => c.args)).toEqual([{ action: "later" }, { action: "resume" }]);
  });

  it("shows the empty frame until an update arrives, and replaces the notice in place", async () => {
    const open = await openPopup(null);
    const { page } = open;
    await expect.poll(async () => (await open.callsOf("popup_state")).length).toBe(1);
    expect(await page.locator("main.popup").evaluate((el) => [el.className, el.childElementCount])).toEqual(["popup", 0]);
    expect(await edgeColour(open)).toBe("rgb(37, 99, 199)");
    await open.shot("popup-empty-light");

    await open.emit("popup://update", notices.reminder);
    await page.getByText("Open tracker").waitFor();
    await open.emit("popup://update", notices.idle);
    await page.getByText("You have been idle").waitFor();
    expect(await page.getByText("You are not tracking").count()).toBe(0);
    expect(await edgeColour(open)).toBe("rgb(190, 18, 60)");
  });
});
