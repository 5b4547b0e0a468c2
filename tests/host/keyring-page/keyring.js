// First run: write a remembered key into the desktop keyring through the host. Second run (a new process):
// read it back. Every answer is printed as one console line.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const bridge = window.__QUOR_INTERNALS__;
const call = (cmd, args) => bridge.invoke(cmd, args).then((value) => ({ ok: true, value }), (err) => ({ ok: false, value: err }));

async function main() {
  if (localStorage.getItem("quor.probe.keyring") === null) {
    print("write", await call("plugin:secret-store|write", { name: "quor.provider-secrets", value: "{\"p1\":\"sk-test-123\"}" }));
    print("refused", await call("plugin:secret-store|write", { name: "quor.not-allowed", value: "x" }));
    localStorage.setItem("quor.probe.keyring", "1");
    print("first-done", {});
  } else {
    print("read", await call("plugin:secret-store|read", { name: "quor.provider-secrets" }));
    print("delete", await call("plugin:secret-store|delete", { name: "quor.provider-secrets" }));
    print("second-done", {});
  }
}
main();
