// Serves the built page over loopback and opens it in Debian's Chromium,
// driven by playwright-core (no browser is ever downloaded), with the native
// side replaced by the stub of stub.ts.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { installStub, type Envelope, type Reply, type Script, type StubCall } from "./stub";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, "..", "dist");
export const screenshotDir = join(here, "..", "test-results", "screens");

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The window's policy, less the origins that only exist inside the shell:
// no inline script, no eval, images from the page or data: only.
const CONTENT_SECURITY_POLICY =
  "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

/** Serves dist/ the way the shell's scheme does: by path, query ignored, 404 otherwise. */
export async function servePage(): Promise<PageServer> {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`${distDir}/index.html is missing: run "npm run build" before the browser tests`);
  }
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://page").pathname;
    if (path === "/favicon.ico") {
      // Chromium asks for one on every page; the agent's web view does not.
      response.writeHead(204).end();
      return;
    }
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    const type = MIME[extname(file)];
    if (!file.startsWith(distDir + sep) || !type || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": type, "Content-Security-Policy": CONTENT_SECURITY_POLICY });
    response.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/** Debian's Chromium, headless, with a fresh temporary profile that Playwright makes for each launch. */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.TLW_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: 60_000,
  });
}

export interface OpenOptions {
  /** The query part of the address, such as "?popup=1". */
  query?: string;
  script?: Script;
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
}

/** The main window's size (the popup is opened at its own). */
export const MAIN_VIEWPORT = { width: 600, height: 800 };
export const POPUP_VIEWPORT = { width: 340, height: 210 };

export interface StubbedPage {
  page: Page;
  /** Console errors and warnings, page errors and failed requests since the page was opened. */
  problems: string[];
  calls(): Promise<StubCall[]>;
  callsOf(cmd: string): Promise<StubCall[]>;
  answer(cmd: string, ...replies: Reply[]): Promise<void>;
  /** Answers the oldest held call of `cmd`, waiting until one is held. */
  release(cmd: string, envelope: Envelope): Promise<void>;
  /**
   * Plays a native event; the payload travels as JSON text and is parsed in
   * the page, as from the shell, which holds it until the page listens.
   */
  emit(event: string, payload?: unknown): Promise<void>;
  /** How many times the page said that it listens. */
  listening(): Promise<number>;
  shot(name: string): Promise<void>;
}

/**
 * One browser with one tab per test file. Starting a renderer is the slow
 * part on a busy machine, so tests share the tab: each `open` drops the
 * previous stub, installs its own and loads the page afresh.
 */
export class BrowserSession {
  private constructor(
    private readonly server: PageServer,
    private readonly browser: Browser,
    private readonly context: BrowserContext,
    readonly page: Page,
  ) {
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") this.problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => this.problems.push(`page error: ${error.message}`));
    page.on("requestfailed", (request) => this.problems.push(`request failed: ${request.url()}`));
    page.on("response", (response) => {
      if (response.status() >= 400) this.problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
  }

  private problems: string[] = [];
  private stub: { dispose(): Promise<void> } | undefined;

  static async start(): Promise<BrowserSession> {
    const server = await servePage();
    const browser = await launchBrowser();
    const context = await browser.newContext({ viewport: MAIN_VIEWPORT, deviceScaleFactor: 1 });
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    return new BrowserSession(server, browser, context, page);
  }

  async open(options: OpenOptions = {}): Promise<StubbedPage> {
    const { page } = this;
    await this.stub?.dispose();
    await page.goto("about:blank");
    this.problems = [];
    await page.setViewportSize(options.viewport ?? MAIN_VIEWPORT);
    await page.emulateMedia({ colorScheme: options.colorScheme ?? "light" });
    this.stub = await page.addInitScript(installStub, options.script ?? {});
    await page.goto(`${this.server.origin}/index.html${options.query ?? ""}`);

    const problems = this.problems;
    const stubbed: StubbedPage = {
      page,
      problems,
      calls: () => page.evaluate(() => window.__tlw.calls),
      callsOf: async (cmd) => (await stubbed.calls()).filter((c) => c.cmd === cmd),
      answer: (cmd, ...replies) => page.evaluate(([c, r]) => window.__tlw.answer(c, r), [cmd, replies] as const),
      async release(cmd, envelope) {
        await page.waitForFunction((c) => window.__tlw.held(c) > 0, cmd);
        await page.evaluate(([c, e]) => window.__tlw.release(c, e), [cmd, envelope] as const);
      },
      emit: (event, payload) =>
        page.evaluate(([e, p]) => window.__tlw.emit(e, p), [event, payload === undefined ? null : JSON.stringify(payload)] as const),
      listening: () => page.evaluate(() => window.__tlw.listening()),
      async shot(name) {
        mkdirSync(screenshotDir, { recursive: true });
        await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
      },
    };
    return stubbed;
  }

  async close(): Promise<void> {
    await this.context.close().catch(() => {});
    await this.browser.close().catch(() => {});
    await this.server.close();
  }
}

/** Fails the test when the page logged an error, broke a rule of its policy or missed a file. */
export function expectNoProblems(stubbed: StubbedPage): void {
  expect(stubbed.problems).toEqual([]);
}

/**
 * The set-up every browser test file shares, called once at its top level:
 * one session for the file, and every page a test opens held to a clean
 * console (the one before when the next is opened, the last after the test).
 */
export function useBrowserSession(): { open(options?: OpenOptions): Promise<StubbedPage> } {
  let session: BrowserSession | undefined;
  let last: StubbedPage | undefined;
  beforeAll(async () => {
    session = await BrowserSession.start();
  });
  afterAll(async () => {
    await session?.close();
  });
  afterEach(() => {
    const page = last;
    last = undefined;
    if (page) expectNoProblems(page);
  });
  return {
    async open(options) {
      if (last) expectNoProblems(last);
      last = await session!.open(options);
      return last;
    },
  };
}
