// Placeholder page: shows that the native bridge answers and that events
// arrive, until the real page is built into the agent.
const handler = window.webkit?.messageHandlers?.tlw;

async function invoke(cmd, args = {}) {
  if (!handler) throw "no native bridge";
  const answer = await handler.postMessage({ cmd, args });
  if (answer && "err" in answer) throw answer.err;
  return answer?.ok;
}

const bridge = document.getElementById("bridge");
const last = document.getElementById("event");

invoke("ping")
  .then((v) => {
    bridge.textContent = `answers (agent ${v?.version ?? "?"})`;
  })
  .catch((e) => {
    bridge.textContent = `error: ${e}`;
  });

window.addEventListener("tlw:event", (e) => {
  const { event } = e.detail;
  last.textContent = event;
  if (event === "app://window-close" || event === "app://close-requested") {
    invoke("exit_app").catch(() => {});
  }
});
