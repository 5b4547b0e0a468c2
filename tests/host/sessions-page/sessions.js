// First run: save a conversation into the workspace "<home>/ws" through the host. Second run (a new
// process): list and read it back. Every answer is printed as one console line.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const bridge = window.__QUOR_INTERNALS__;
const call = (cmd, args) => bridge.invoke(cmd, args).then((value) => ({ ok: true, value }), (err) => ({ ok: false, value: err }));

const transcript = JSON.stringify({
  version: 1,
  messages: [{ id: "m1", role: "user", content: "Привет" }, { id: "m2", role: "assistant", content: "Здравствуйте" }],
  trajectory: [],
  plan: [],
});

async function main() {
  const info = await call("session_store_info", {});
  const workspace = info.value.home + "/ws";
  if (localStorage.getItem("quor.probe.sessions") === null) {
    const meta = { id: "probe-1", title: "Проба", workspaceId: "w1", cwd: workspace, model: "m", createdAt: 1, updatedAt: 2,
                   messageCount: 2, trajectorySteps: 0, planItems: 0, appVersion: "0.10.2" };
    print("write", await call("session_store_write", { workspace, id: "probe-1", transcript, meta }));
    localStorage.setItem("quor.probe.sessions", "1");
    print("first-done", {});
  } else {
    print("list", await call("session_store_list", { workspace }));
    const read = await call("session_store_read", { workspace, id: "probe-1" });
    print("read", { ok: read.ok, same: read.value === transcript });
    print("second-done", {});
  }
}
main();
