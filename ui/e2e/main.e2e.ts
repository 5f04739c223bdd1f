import { describe, expect, it } from "vitest";
import { makeStatus } from "../src/testing/fixtures";
import { useBrowserSession } from "./harness";

const session = useBrowserSession();

const signedOut = makeStatus({ email: "ann@example.com" });
const signedIn = makeStatus({ logged_in: true, email: "ann@example.com" });

describe("the page in the browser", () => {
  it.each([
    ["?popup=1", "popup"],
    ["?popup=0", "popup"],
    ["?popup", "popup"],
    ["?theme=dark&popup", "popup"],
    ["", "main"],
    ["?theme=dark", "main"],
    ["?popups=1", "main"],
  ])("with the query %j shows the %s view", async (query, view) => {
    const open = await session.open({
      query,
      script: { app_status: [{ ok: signedOut }], popup_state: [{ ok: null }] },
    });
    if (view === "popup") {
      await open.page.locator("main.popup").waitFor();
      expect((await open.calls()).map((c) => c.cmd)).toEqual(["popup_state"]);
    } else {
      await open.page.getByText("Welcome back").waitFor();
      expect((await open.calls()).map((c) => c.cmd)).toEqual(["app_status"]);
    }
  });

  it("shows Loading… until the status comes, then the failure with Retry, then the sign-in view", async () => {
    const open = await session.open({ script: { app_status: ["hold"] } });
    const { page } = open;
    const loading = page.locator("main.login.muted");
    await expect.poll(() => loading.textContent()).toBe("Loading…");
    await open.shot("loading-light");

    await open.release("app_status", { err: "Tallyweave could not read its local store." });
    await page.locator("p.error").waitFor();
    expect(await page.locator("p.error").textContent()).toBe("Tallyweave could not read its local store.");
    await open.shot("failed-light");

    await open.answer("app_status", { ok: signedOut });
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("Welcome back").waitFor();
    expect(await page.getByLabel("Email address").inputValue()).toBe("ann@example.com");
    expect(await page.getByLabel("Email address").evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await open.callsOf("app_status")).toHaveLength(2);
    await open.shot("signin-light");
  });

  it("holds what the tray asked while the page loads, until the screen that answers it listens", async () => {
    const open = await session.open({ script: { app_status: ["hold"], exit_app: [{ ok: null }] } });
    await open.page.locator("main.login.muted").waitFor();
    await open.emit("app://close-requested");
    await open.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await open.listening()).toBe(0);
    expect(await open.callsOf("exit_app")).toHaveLength(0);

    await open.release("app_status", { ok: signedOut });
    await expect.poll(async () => (await open.callsOf("exit_app")).length).toBe(1);
    expect(await open.listening()).toBe(1);
  });

  it("says why an exit must wait for the disk, above the sign-in view, until what waited is saved", async () => {
    const waits =
      "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. " +
      "Free some space on the disk, then quit again.";
    const open = await session.open({ script: { app_status: [{ ok: signedOut }], exit_app: [{ err: waits }] } });
    const { page } = open;
    await page.getByText("Welcome back").waitFor();
    await open.emit("store://save-failed", "Tallyweave cannot save your tracked time: the disk is full");
    await open.emit("app://close-requested");
    await page.getByText(waits).waitFor();
    // The banner leaves the sign-in card whole.
    const banner = await page.locator(".banner").boundingBox();
    const card = await page.locator(".login-card").boundingBox();
    expect(banner!.y + banner!.height).toBeLessThanOrEqual(card!.y);
    await open.shot("signin-quit-waits-light");

    await open.emit("store://save-failed", null);
    await page.getByText(waits).waitFor({ state: "detached" });
    expect(await open.callsOf("exit_app")).toHaveLength(1);
  });

  it("exits when the window is closed while nobody is signed in, and not once signed in", async () => {
    const open = await session.open({
      script: { app_status: [{ ok: signedOut }], exit_app: [{ ok: null }], login: [{ ok: { status: "signed_in" } }] },
    });
    const { page } = open;
    await page.getByText("Welcome back").waitFor();
    await open.emit("app://window-close");
    await expect.poll(async () => (await open.callsOf("exit_app")).length).toBe(1);
    await open.emit("app://close-requested");
    await expect.poll(async () => (await open.callsOf("exit_app")).length).toBe(2);

    await open.answer("app_status", { ok: signedIn });
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator(".tracker").waitFor();
    await open.emit("app://window-close");
    await open.emit("app://close-requested");
    // A round trip through the page lets any (wrong) exit call land first.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await open.callsOf("exit_app")).toHaveLength(2);
  });
});
