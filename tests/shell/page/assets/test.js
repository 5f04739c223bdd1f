// Test page for the shell: records the events it receives and offers the
// page side of the bridge the way the real page's bridge does it.
window.__events = [];
window.addEventListener("tlw:event", (e) => window.__events.push(e.detail));

// Resolves with the value or rejects with the bare error text.
window.invoke = async (cmd, args) => {
  const message = args === undefined ? { cmd } : { cmd, args };
  const answer = await window.webkit.messageHandlers.tlw.postMessage(message);
  if (answer && typeof answer === "object" && "err" in answer) throw answer.err;
  return answer.ok;
};

// Says that the page listens; with "?manual-listen" in its address the test
// decides when.
window.listen = () => window.webkit.messageHandlers.tlw.postMessage({ cmd: "tlw:listening", args: {} });
if (!new URLSearchParams(window.location.search).has("manual-listen")) window.listen();

window.__ready = true;
