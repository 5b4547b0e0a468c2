// Asks the host's save dialog to write an archive text to the file the user chooses, twice: the test
// chooses a path the first time and cancels the second. Every answer is printed as one console line.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const bridge = window.__QUOR_INTERNALS__;
const call = (cmd, args) => bridge.invoke(cmd, args).then((value) => ({ ok: true, value }), (err) => ({ ok: false, value: err }));

export const ARCHIVE = JSON.stringify({ format: "quorbench.data-archive", version: 1, note: "архив «данных»" }, null, 2);

async function main() {
  const options = {
    title: "Сохранить архив данных",
    defaultPath: "quorbench-data.json",
    filters: [{ name: "Архив QuorBench (JSON)", extensions: ["json"] }],
    contents: ARCHIVE,
  };
  print("saved", await call("plugin:dialog|save", options));
  print("cancelled", await call("plugin:dialog|save", options));
  print("done", {});
}
main();
