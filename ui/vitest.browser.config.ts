import { defineConfig } from "vitest/config";

// The built page in Debian's Chromium. Files run one after another: each
// starts its own browser, and CI machines may have two cores.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A loaded two-core machine can take seconds to repaint: poll, with room.
    expect: { poll: { timeout: 20_000, interval: 50 } },
  },
});
