import { useEffect, useRef, useState, type FormEvent } from "react";
import { appCommands } from "./commands";
import { BrandMark } from "./components/BrandMark";
import { errorText } from "./shared";
import type { LoginOutcome, WorkspaceChoice } from "./types";

export interface SignInViewProps {
  /** The e-mail of the last sign-in, or empty. Read once, when the view first shows. */
  initialEmail: string;
  /** Why the user was signed out, shown until the next attempt. */
  message?: string | null;
  version: string;
  onSignedIn: () => void;
}

/** An open workspace chooser, with what its second step must send back. */
type Chooser =
  | { kind: "password"; workspaces: WorkspaceChoice[]; email: string; password: string }
  | { kind: "microsoft"; workspaces: WorkspaceChoice[]; selectionCode: string; exchangeSecret: string };

/** The sign-in form and, when an account has several workspaces, the chooser. */
export function SignInView({ initialEmail, message, version, onSignedIn }: SignInViewProps) {
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(message ?? null);
  const [busy, setBusy] = useState(false);
  const [chooser, setChooser] = useState<Chooser | null>(null);
  const [opening, setOpening] = useState<string | null>(null);
  // Guards against a second attempt starting before the disabled state renders.
  const running = useRef(false);

  // A message may also come once the form is up: a sign-in lost while the
  // window had no page reaches the page that loads for it after its status.
  useEffect(() => {
    if (message) setError(message);
  }, [message]);

  const runAttempt = async (attempt: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await attempt();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const submitPassword = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (running.current) return;
    // The password is not trimmed for this test: a password of spaces is one.
    if (email.trim() === "" || password === "") {
      setError("Please enter your email and password.");
      return;
    }
    const sentEmail = email;
    const sentPassword = password;
    void runAttempt(async () => {
      const outcome: LoginOutcome = await appCommands.login(sentEmail, sentPassword, null);
      if (outcome.status === "choose_workspace") {
        const workspaces = readWorkspaces(outcome.workspaces);
        setChooser({ kind: "password", workspaces, email: sentEmail, password: sentPassword });
        return;
      }
      setPassword("");
      onSignedIn();
    });
  };

  const continueWithMicrosoft = () => {
    void runAttempt(async () => {
      const outcome: LoginOutcome = await appCommands.microsoftLogin(null, null, null);
      if (outcome.status === "choose_microsoft_workspace") {
        setChooser({
          kind: "microsoft",
          workspaces: readWorkspaces(outcome.workspaces),
          selectionCode: outcome.selection_code,
          exchangeSecret: outcome.exchange_secret,
        });
        return;
      }
      onSignedIn();
    });
  };

  const choose = async (open: Chooser, slug: string) => {
    if (running.current) return;
    running.current = true;
    setOpening(slug);
    setError(null);
    try {
      if (open.kind === "password") {
        await appCommands.login(open.email, open.password, slug);
        setPassword("");
      } else {
        await appCommands.microsoftLogin(slug, open.selectionCode, open.exchangeSecret);
      }
      onSignedIn();
    } catch (failure) {
      setError(errorText(failure));
      // The selection code is spent once tried: a new Microsoft attempt starts over.
      if (open.kind === "microsoft") setChooser(null);
    } finally {
      running.current = false;
      setOpening(null);
    }
  };

  const leaveChooser = () => {
    setChooser(null);
    setError(null);
  };

  if (chooser) {
    const account = chooser.kind === "password" ? chooser.email.trim() : "Your Microsoft account";
    return (
      <main className="login">
        <div className="login-card">
          <div className="brand">
            <BrandMark />
            <div>
              <h1>Choose a workspace</h1>
              <p className="muted">{account} belongs to more than one workspace.</p>
            </div>
          </div>
          <ul className="workspace-list" aria-label="Choose workspace">
            {chooser.workspaces.map((workspace) => (
              <li key={workspace.tenant_id}>
                <button
                  type="button"
                  className="workspace-option"
                  disabled={opening !== null}
                  onClick={() => void choose(chooser, workspace.tenant_slug)}
                >
                  <BrandMark small letter={workspaceInitial(workspace.tenant_name)} />
                  <span className="grow">
                    <span className="workspace-name truncate">{workspace.tenant_name}</span>
                    <span className="muted small truncate">{workspace.tenant_slug}</span>
                  </span>
                  <span className="muted small">{opening === workspace.tenant_slug ? "Opening…" : "Open"}</span>
                </button>
              </li>
            ))}
          </ul>
          {error !== null && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
          <button type="button" className="wide" disabled={opening !== null} onClick={leaveChooser}>
            Use a different account
          </button>
        </div>
      </main>
    );
  }

  return (
    <main className="login">
      <form className="login-card" onSubmit={submitPassword}>
        <div className="brand">
          <BrandMark />
          <div>
            <h1>Welcome back</h1>
            <p className="muted">Sign in to your Tallyweave account</p>
          </div>
        </div>
        <label>
          Email address
          <input
            type="email"
            name="email"
            autoComplete="username"
            autoFocus
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
        </label>
        <label>
          Password
          <input
            type="password"
            name="password"
            autoComplete="current-password"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
        </label>
        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="primary wide" disabled={busy}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
        <p className="muted small center">or</p>
        <button type="button" className="wide" disabled={busy} onClick={continueWithMicrosoft}>
          {busy ? "Signing in…" : "Continue with Microsoft"}
        </button>
        <p className="muted small center">Version {version}</p>
      </form>
    </main>
  );
}

const UNREADABLE = "Tallyweave received a list of workspaces it could not read.";

/** The offered workspaces, or a failure text when the answer is not a list of them. */
function readWorkspaces(value: unknown): WorkspaceChoice[] {
  const fields = ["tenant_id", "tenant_slug", "tenant_name"] as const;
  const readable =
    Array.isArray(value) &&
    value.length > 0 &&
    value.every(
      (item) =>
        typeof item === "object" &&
        item !== null &&
        fields.every((field) => typeof (item as Record<string, unknown>)[field] === "string"),
    );
  if (!readable) throw UNREADABLE;
  return value as WorkspaceChoice[];
}

/** The first character of the trimmed name, in upper case; "T" for a blank name. */
export function workspaceInitial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? "T" : first.toUpperCase();
}
