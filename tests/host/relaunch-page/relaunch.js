// First run: remember the request in local storage and ask the host to relaunch. The new process finds the
// mark (local storage survives the restart) and reports.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const mark = "quor.probe.relaunch";
const previous = localStorage.getItem(mark);
if (previous === null) {
  localStorage.setItem(mark, String(Date.now()));
  print("relaunching", {});
  window.__QUOR_INTERNALS__.invoke("relaunch_app", {}).then(
    (value) => print("relaunch-resolved", { value }),
    (err) => print("relaunch-rejected", { value: err }));
} else {
  localStorage.removeItem(mark);
  print("relaunched", { since: previous });
}
