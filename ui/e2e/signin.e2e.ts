import { describe, expect, it } from "vitest";
import { makeStatus } from "../src/testing/fixtures";
import type { WorkspaceChoice } from "../src/types";
import { useBrowserSession } from "./harness";

const session = useBrowserSession();

const signedOut = makeStatus({ email: null });
const signedIn = makeStatus({ logged_in: true, email: "ann@example.com" });
const workspaces: WorkspaceChoice[] = [
  { tenant_id: "t-1", tenant_slug: "north-studio", tenant_name: "North Studio" },
  { tenant_id: "t-2", tenant_slug: "southern-cross-logistics-and-freight", tenant_name: "southern Cross Logistics and Freight International" },
  { tenant_id: "t-3", tenant_slug: "unnamed", tenant_name: "  " },
];

async function openSignIn(colorScheme: "light" | "dark" = "light") {
  const view = await session.open({ colorScheme, script: { app_status: [{ ok: signedOut }] } });
  await view.page.getByText("Welcome back").waitFor();
  return view;
}

describe("password sign-in", () => {
  it("sends the exact request, is busy until the answer, then shows the signed-in view", async () => {
    const view = await openSignIn();
    const { page } = view;
    await view.answer("login", "hold");
    await page.getByLabel("Email address").fill("Ann.Lee@Example.com");
    await page.getByLabel("Password").fill(" pass word ");
    await page.getByLabel("Password").press("Enter");

    const busy = page.getByRole("button", { name: "Signing in…" });
    await expect.poll(() => busy.count()).toBe(2);
    expect(await busy.evaluateAll((buttons) => buttons.map((b) => (b as HTMLButtonElement).disabled))).toEqual([true, true]);
    expect(await page.getByLabel("Email address").isEditable()).toBe(true);
    await view.shot("signin-busy-light");

    const [login] = await view.callsOf("login");
    expect(JSON.stringify(login!.args)).toBe(
      '{"request":{"workspace":null,"email":"Ann.Lee@Example.com","password":" pass word "}}',
    );

    await view.answer("app_status", { ok: signedIn });
    await view.release("login", { ok: { status: "signed_in" } });
    await page.locator(".tracker").waitFor();
    expect(await view.callsOf("app_status")).toHaveLength(2);
  });

  it("lets the browser refuse a malformed address and answers a blank one itself", async () => {
    const view = await openSignIn();
    const { page } = view;
    await page.getByLabel("Email address").fill("not-an-address");
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in" }).click();
    expect(await page.getByLabel("Email address").evaluate((el) => (el as HTMLInputElement).validity.valid)).toBe(false);

    await page.getByLabel("Email address").fill("   ");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Please enter your email and password.").waitFor();
    await view.shot("signin-error-light");
    expect(await view.callsOf("login")).toHaveLength(0);
  });

  it("shows a refused sign-in unchanged and keeps both fields", async () => {
    const view = await openSignIn();
    const { page } = view;
    await view.answer("login", { err: "Invalid email or password." });
    await page.getByLabel("Email address").fill("ann@example.com");
    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Sign in" }).click();
    expect(await page.locator("p.error").textContent()).toBe("Invalid email or password.");
    expect(await page.getByLabel("Password").inputValue()).toBe("wrong");
  });
});

describe("workspace chooser", () => {
  it("for a password account: a failed choice stays on the list, another one signs in", async () => {
    const view = await openSignIn();
    const { page } = view;
    await view.answer("login", { ok: { status: "choose_workspace", workspaces } }, { err: "This workspace is suspended." }, "hold");
    await page.getByLabel("Email address").fill("ann@example.com");
    await page.getByLabel("Password").fill("pw");
    await page.getByRole("button", { name: "Sign in" }).click();

    await page.getByRole("heading", { name: "Choose a workspace" }).waitFor();
    expect(await page.getByText("belongs to more than one workspace.").textContent()).toBe(
      "ann@example.com belongs to more than one workspace.",
    );
    const options = page.getByRole("list", { name: "Choose workspace" }).getByRole("button");
    expect(await options.locator(".brand-mark").allTextContents()).toEqual(["N", "S", "T"]);
    await view.shot("chooser-password-light");

    await options.nth(0).click();
    await page.locator("p.error").waitFor();
    expect(await page.locator(".workspace-list + p.error").textContent()).toBe("This workspace is suspended.");
    await view.shot("chooser-error-light");

    await options.nth(1).click();
    await expect.poll(() => options.nth(1).textContent()).toContain("Opening…");
    expect(await options.evaluateAll((buttons) => buttons.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);
    expect(await page.getByRole("button", { name: "Use a different account" }).isDisabled()).toBe(true);
    await view.shot("chooser-opening-light");

    const choice = (await view.callsOf("login"))[2]!;
    expect(JSON.stringify(choice.args)).toBe(
      '{"request":{"workspace":"southern-cross-logistics-and-freight","email":"ann@example.com","password":"pw"}}',
    );
    await view.answer("app_status", { ok: signedIn });
    await view.release("login", { ok: { status: "signed_in" } });
    await page.locator(".tracker").waitFor();
  });

  it("for a Microsoft account: sends the code and secret back, and a failure returns to the form", async () => {
    const view = await openSignIn();
    const { page } = view;
    await view.answer(
      "microsoft_login",
      "hold",
      { err: "Microsoft sign-in expired. Please try again." },
      { ok: { status: "choose_microsoft_workspace", workspaces, selection_code: "sel-42", exchange_secret: "xs-42" } },
    );
    await page.getByRole("button", { name: "Continue with Microsoft" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Signing in…" }).count()).toBe(2);
    expect(JSON.stringify((await view.callsOf("microsoft_login"))[0]!.args)).toBe(
      '{"workspace":null,"selectionCode":null,"exchangeSecret":null}',
    );
    await view.release("microsoft_login", {
      ok: { status: "choose_microsoft_workspace", workspaces, selection_code: "sel-41", exchange_secret: "xs-41" },
    });
    await page.getByText("Your Microsoft account belongs to more than one workspace.").waitFor();
    await view.shot("chooser-microsoft-light");

    await page.getByText("North Studio").click();
    await page.getByText("Welcome back").waitFor();
    expect(await page.locator("p.error").textContent()).toBe("Microsoft sign-in expired. Please try again.");
    expect(JSON.stringify((await view.callsOf("microsoft_login"))[1]!.args)).toBe(
      '{"workspace":"north-studio","selectionCode":"sel-41","exchangeSecret":"xs-41"}',
    );
    expect(await page.locator(".login-card > p").last().textContent()).toBe("Version 0.1.1");
  });
});
