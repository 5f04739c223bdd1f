import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SignInView, workspaceInitial } from "./SignInView";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import type { WorkspaceChoice } from "./types";

const workspaces: WorkspaceChoice[] = [
  { tenant_id: "t-1", tenant_slug: "north", tenant_name: "North Studio" },
  { tenant_id: "t-2", tenant_slug: "south", tenant_name: "  south works" },
  { tenant_id: "t-3", tenant_slug: "blank", tenant_name: "   " },
];

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

function renderView(props: Partial<Parameters<typeof SignInView>[0]> = {}) {
  const onSignedIn = vi.fn();
  render(<SignInView initialEmail="" version="0.1.1" onSignedIn={onSignedIn} {...props} />);
  return onSignedIn;
}

const emailField = () => screen.getByLabelText("Email address") as HTMLInputElement;
const passwordField = () => screen.getByLabelText("Password") as HTMLInputElement;

function fill(email: string, password: string) {
  fireEvent.change(emailField(), { target: { value: email } });
  fireEvent.change(passwordField(), { target: { value: password } });
}

function submit() {
  fireEvent.submit(emailField().form!);
}

describe("password sign-in", () => {
  it.each([
    ["a blank e-mail", "   ", "pw"],
    ["an empty password", "ann@example.com", ""],
    ["both empty", "", ""],
  ])("refuses %s without sending anything", (_name, email, password) => {
    renderView();
    fill(email, password);
    submit();
    expect(screen.getByRole("alert").textContent).toBe("Please enter your email and password.");
    expect(bridge.calls).toHaveLength(0);
  });

  it("counts a password of spaces as entered and sends both fields untrimmed", async () => {
    bridge.answer("login", { ok: { status: "signed_in" } });
    const onSignedIn = renderView();
    fill("Ann@Example.com", "   ");
    submit();
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledOnce());
    expect(bridge.callsOf("login")[0]!.args).toEqual({
      request: { workspace: null, email: "Ann@Example.com", password: "   " },
    });
    expect(passwordField().value).toBe("");
  });

  it("is busy while the attempt runs: both buttons disabled, fields editable", async () => {
    bridge.answer("login", "hold");
    renderView();
    fill("ann@example.com", "pw");
    submit();
    const busy = screen.getAllByRole("button", { name: "Signing in…" });
    expect(busy).toHaveLength(2);
    expect(busy.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(emailField().disabled).toBe(false);
    submit();
    expect(bridge.callsOf("login")).toHaveLength(1);
    await act(async () => bridge.release("login", { err: "Wrong e-mail or password." }));
    expect(screen.getByRole("alert").textContent).toBe("Wrong e-mail or password.");
    expect(screen.getByRole("button", { name: "Sign in" })).toHaveProperty("disabled", false);
    expect(emailField().value).toBe("ann@example.com");
    expect(passwordField().value).toBe("pw");
  });

  it("shows the sign-out message until the next attempt starts", async () => {
    bridge.answer("login", "hold");
    renderView({ message: "Your session has expired. Please sign in again.", initialEmail: "ann@example.com" });
    expect(screen.getByRole("alert").textContent).toBe("Your session has expired. Please sign in again.");
    expect(emailField().value).toBe("ann@example.com");
    expect(passwordField().value).toBe("");
    fill("ann@example.com", "pw");
    submit();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("takes the first e-mail once and focuses the field", () => {
    const onSignedIn = vi.fn();
    const { rerender } = render(<SignInView initialEmail="ann@example.com" version="0.1.1" onSignedIn={onSignedIn} />);
    expect(document.activeElement).toBe(emailField());
    fireEvent.change(emailField(), { target: { value: "typed@example.com" } });
    rerender(<SignInView initialEmail="other@example.com" version="0.1.1" onSignedIn={onSignedIn} />);
    expect(emailField().value).toBe("typed@example.com");
  });
});

describe("workspace chooser, password kind", () => {
  async function openChooser() {
    bridge.answer("login", { ok: { status: "choose_workspace", workspaces } });
    const onSignedIn = renderView();
    // The e-mail field itself drops the spaces around an address.
    fill("  Ann@Example.com ", "s3cret ");
    submit();
    await screen.findByText("Choose a workspace");
    return onSignedIn;
  }

  it("lists the workspaces in order with their initials, names, slugs and Open", async () => {
    await openChooser();
    expect(screen.getByText("Ann@Example.com belongs to more than one workspace.")).toBeTruthy();
    const list = screen.getByRole("list", { name: "Choose workspace" });
    const options = within(list).getAllByRole("button");
    expect(options.map((o) => o.textContent)).toEqual([
      "NNorth StudionorthOpen",
      "S  south workssouthOpen",
      "T   blankOpen",
    ]);
    expect(screen.queryByText(/^Version/)).toBeNull();
  });

  it("repeats the sign-in with the chosen slug and empties the password after it", async () => {
    const onSignedIn = await openChooser();
    bridge.answer("login", "hold");
    fireEvent.click(screen.getByText("south works", { exact: false }));
    const options = within(screen.getByRole("list")).getAllByRole("button");
    expect(options.every((o) => (o as HTMLButtonElement).disabled)).toBe(true);
    expect(options[1]!.textContent).toContain("Opening…");
    expect(options[0]!.textContent).toContain("Open");
    expect(screen.getByRole("button", { name: "Use a different account" })).toHaveProperty("disabled", true);
    expect(bridge.callsOf("login")[1]!.args).toEqual({
      request: { workspace: "south", email: "Ann@Example.com", password: "s3cret " },
    });
    // Whatever the answer says, a successful choice is a sign-in.
    await act(async () => bridge.release("login", { ok: { status: "choose_workspace", workspaces } }));
    expect(onSignedIn).toHaveBeenCalledOnce();
  });

  it("keeps the chooser open after a failed choice, with the error under the list", async () => {
    const onSignedIn = await openChooser();
    bridge.answer("login", { err: "This workspace is suspended." }, { ok: { status: "signed_in" } });
    fireEvent.click(screen.getByText("North Studio"));
    const error = await screen.findByRole("alert");
    expect(error.textContent).toBe("This workspace is suspended.");
    expect(error.previousElementSibling!.classList.contains("workspace-list")).toBe(true);
    expect(within(screen.getByRole("list")).getAllByRole("button").every((o) => !(o as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(screen.getByText("North Studio"));
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledOnce());
    expect(bridge.callsOf("login")).toHaveLength(3);
  });

  it("returns to the form with what was typed on Use a different account", async () => {
    await openChooser();
    bridge.answer("login", { err: "Nope." });
    fireEvent.click(screen.getByText("North Studio"));
    await screen.findByRole("alert");
    fireEvent.click(screen.getByRole("button", { name: "Use a different account" }));
    expect(screen.getByText("Welcome back")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(emailField().value).toBe("Ann@Example.com");
    expect(passwordField().value).toBe("s3cret ");
  });

  it.each([
    ["no list", undefined],
    ["an empty list", []],
    ["an element without a slug", [{ tenant_id: "x", tenant_name: "X" }]],
  ])("says so when the workspaces are unreadable (%s)", async (_name, list) => {
    bridge.answer("login", { ok: { status: "choose_workspace", workspaces: list } });
    renderView();
    fill("ann@example.com", "pw");
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Tallyweave received a list of workspaces it could not read.",
    );
    expect(screen.getByText("Welcome back")).toBeTruthy();
  });
});

describe("Microsoft sign-in", () => {
  it("waits busy for the browser, then signs in", async () => {
    bridge.answer("microsoft_login", "hold");
    const onSignedIn = renderView();
    fireEvent.click(screen.getByRole("button", { name: "Continue with Microsoft" }));
    expect(screen.getAllByRole("button", { name: "Signing in…" })).toHaveLength(2);
    expect(bridge.callsOf("microsoft_login")[0]!.args).toEqual({
      workspace: null,
      selectionCode: null,
      exchangeSecret: null,
    });
    await act(async () => bridge.release("microsoft_login", { ok: { status: "signed_in" } }));
    expect(onSignedIn).toHaveBeenCalledOnce();
  });

  it("sends the choice with the selection code and secret", async () => {
    bridge.answer(
      "microsoft_login",
      { ok: { status: "choose_microsoft_workspace", workspaces, selection_code: "sel-9", exchange_secret: "sec-9" } },
      { ok: { status: "signed_in" } },
    );
    const onSignedIn = renderView();
    fireEvent.click(screen.getByRole("button", { name: "Continue with Microsoft" }));
    expect(await screen.findByText("Your Microsoft account belongs to more than one workspace.")).toBeTruthy();
    fireEvent.click(screen.getByText("North Studio"));
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledOnce());
    expect(bridge.callsOf("microsoft_login")[1]!.args).toEqual({
      workspace: "north",
      selectionCode: "sel-9",
      exchangeSecret: "sec-9",
    });
  });

  it("drops the chooser after a failed choice and shows the error on the form", async () => {
    bridge.answer(
      "microsoft_login",
      { ok: { status: "choose_microsoft_workspace", workspaces, selection_code: "sel", exchange_secret: "sec" } },
      { err: "The Microsoft sign-in expired. Please try again." },
    );
    renderView({ initialEmail: "ann@example.com" });
    fireEvent.click(screen.getByRole("button", { name: "Continue with Microsoft" }));
    fireEvent.click(await screen.findByText("North Studio"));
    expect((await screen.findByRole("alert")).textContent).toBe("The Microsoft sign-in expired. Please try again.");
    expect(screen.getByText("Welcome back")).toBeTruthy();
    expect(emailField().value).toBe("ann@example.com");
  });

  it("shows a refused Microsoft sign-in unchanged", async () => {
    bridge.answer("microsoft_login", { err: "Microsoft sign-in timed out." });
    renderView();
    fireEvent.click(screen.getByRole("button", { name: "Continue with Microsoft" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Microsoft sign-in timed out.");
    expect(screen.getByRole("button", { name: "Continue with Microsoft" })).toHaveProperty("disabled", false);
  });
});

describe("workspaceInitial", () => {
  it.each([
    ["North", "N"],
    ["north", "N"],
    ["  éclair", "É"],
    ["", "T"],
    ["   ", "T"],
    ["😀 Smile", "😀"],
  ])("%j -> %s", (name, initial) => {
    expect(workspaceInitial(name)).toBe(initial);
  });
});
