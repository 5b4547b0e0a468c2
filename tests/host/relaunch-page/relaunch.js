// First run: wait for the bundled daemon, remember the request in local storage and ask the host to
// relaunch. The new process finds the mark (local storage survives the restart) and reports, again once
// its daemon answers. Only the daemon's address is printed, never its token.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const invoke = (cmd, args) => window.__QUOR_INTERNALS__.invoke(cmd, args);
const mark = "quor.probe.relaunch";

async function daemonUrl() {
  try {
    const answer = await invoke("daemon_bootstrap");
    if (answer && typeof answer.url === "string") return answer.url;
    print("no-daemon", { detail: answer && answer.detail });
    return null;
  } catch (err) {
    return null;
  }
}

const previous = localStorage.getItem(mark);
// Written before anything else: the browser stores it on its own schedule, which a restart must not outrun.
if (previous === null) localStorage.setItem(mark, String(Date.now()));
daemonUrl().then((url) => {
  if (previous === null) {
    print("relaunching", { daemon: url });
    invoke("relaunch_app", {}).then(
      (value) => print("relaunch-resolved", { value }),
      (err) => daemonUrl().then((after) => print("relaunch-rejected", { value: err, daemon: after })));
  } else {
    localStorage.removeItem(mark);
    print("relaunched", { since: previous, daemon: url });
  }
});
