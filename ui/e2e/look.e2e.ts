import { describe, expect, it } from "vitest";
import { makeStatus } from "../src/testing/fixtures";
import type { WorkspaceChoice } from "../src/types";
import { POPUP_VIEWPORT, useBrowserSession, type StubbedPage } from "./harness";

const session = useBrowserSession();

const COLOURS = ["--bg", "--surface", "--surface-2", "--text", "--muted", "--border", "--accent", "--accent-text", "--danger", "--ok", "--timer-text"];

const LIGHT = {
  colours: ["#f7f9fc", "#ffffff", "#edf2f7", "#172033", "#66758a", "#d9e0ea", "#2563c7", "#ffffff", "#be123c", "#047857", "#ffffff"],
  radius: "8px",
};
const DARK = {
  colours: ["#12151b", "#171d27", "#202938", "#e6e9ef", "#98a2b3", "#2e3642", "#63a2ff", "#ffffff", "#ef6b6b", "#4cc584", "#ffffff"],
  radius: "8px",
};

function rgb(hex: string): string {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

/** The palette in force, each variable resolved by the browser to the colour it paints. */
async function palette(view: StubbedPage) {
  const resolved = await view.page.evaluate((names) => {
    const probe = document.createElement("div");
    document.body.append(probe);
    const colours = names.map((name) => {
      probe.style.color = `var(${name})`;
      return getComputedStyle(probe).color;
    });
    probe.remove();
    return {
      colours,
      radius: getComputedStyle(document.documentElement).getPropertyValue("--radius").trim(),
      page: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color],
    };
  }, COLOURS);
  return resolved;
}

function expected(p: typeof LIGHT) {
  return { colours: p.colours.map(rgb), radius: p.radius, page: [rgb(p.colours[0]!), rgb(p.colours[3]!)] };
}

const workspaces: WorkspaceChoice[] = [
  { tenant_id: "1", tenant_slug: "north-studio", tenant_name: "North Studio" },
  { tenant_id: "2", tenant_slug: "harbour", tenant_name: "harbour & co" },
];

describe("palettes", () => {
  it("follows the system's colour scheme live, without a reload", async () => {
    const view = await session.open({ script: { app_status: [{ ok: makeStatus() }] } });
    const { page } = view;
    await page.getByText("Welcome back").waitFor();
    await page.getByLabel("Email address").fill("typed@example.com");
    expect(await palette(view)).toEqual(expected(LIGHT));
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe("light dark");

    await page.emulateMedia({ colorScheme: "dark" });
    expect(await palette(view)).toEqual(expected(DARK));
    await page.emulateMedia({ colorScheme: "light" });
    expect(await palette(view)).toEqual(expected(LIGHT));
    // Still the same document: nothing was reloaded and nothing typed was lost.
    expect(await view.callsOf("app_status")).toHaveLength(1);
    expect(await page.getByLabel("Email address").inputValue()).toBe("typed@example.com");
  });

  it("draws every screen in the dark palette", async () => {
    let view = await session.open({ colorScheme: "dark", script: { app_status: ["hold"] } });
    await view.page.getByText("Loading…").waitFor();
    await view.shot("loading-dark");

    view = await session.open({ colorScheme: "dark", script: { app_status: [{ err: "Tallyweave could not read its local store." }] } });
    await view.page.getByRole("button", { name: "Retry" }).waitFor();
    await view.shot("failed-dark");

    view = await session.open({
      colorScheme: "dark",
      script: {
        app_status: [{ ok: makeStatus({ email: "ann@example.com" }) }],
        login: [{ err: "Invalid email or password." }, { ok: { status: "choose_workspace", workspaces } }],
      },
    });
    await view.page.getByLabel("Password").fill("pw");
    await view.page.getByRole("button", { name: "Sign in" }).click();
    await view.page.locator("p.error").waitFor();
    await view.shot("signin-error-dark");
    await view.page.getByRole("button", { name: "Sign in" }).click();
    await view.page.getByRole("heading", { name: "Choose a workspace" }).waitFor();
    await view.page.getByText("North Studio").hover();
    await view.shot("chooser-password-dark");

    const notices = {
      reminder: { kind: "reminder", title: "You are not tracking", body: "Pick a task to start recording your time." },
      idle: { kind: "idle", title: "You have been idle", body: "No keyboard or mouse activity for 5 minutes." },
    } as const;
    for (const [kind, edge] of [
      ["reminder", "#63a2ff"],
      ["idle", "#ef6b6b"],
    ] as const) {
      view = await session.open({
        query: "?popup=1",
        colorScheme: "dark",
        viewport: POPUP_VIEWPORT,
        script: { popup_state: [{ ok: notices[kind] }] },
      });
      await view.page.locator(`main.popup.${kind}`).waitFor();
      expect(await view.page.locator("main.popup").evaluate((el) => getComputedStyle(el).borderLeftColor)).toBe(rgb(edge));
      await view.shot(`popup-${kind}-dark`);
    }
  });
});
