// Calls every command through the bridge and prints each outcome as one console line.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));

document.addEventListener("securitypolicyviolation", (e) =>
  print("violation", { directive: e.violatedDirective, blocked: e.blockedURI }));

const commands = [
  "daemon_bootstrap", "notify_companion", "harness_create_run", "harness_get_events", "harness_cancel_run",
  "harness_resolve_approval", "session_store_info", "session_store_list", "session_store_read",
  "session_store_index", "session_store_write", "session_store_delete", "session_store_search",
  "companion_store_read", "companion_store_write", "companion_store_clear", "companion_autostart_state",
  "companion_autostart_set", "companion_notification_permission", "companion_notification_request_permission",
  "host_package_family", "fetch_update_manifest", "fetch_update_package", "plan_local_package_install",
  "install_local_package", "launch_downloaded_installer", "installed_update_state", "apply_appimage_update",
  "appimage_update_progress",
];
// relaunch_app is left out: it would restart the host under the test.

async function call(name, args) {
  const bridge = window.__QUOR_INTERNALS__;
  try {
    const value = await bridge.invoke(name, args);
    print("result", { name, ok: true, value });
  } catch (err) {
    print("result", { name, ok: false, value: err });
  }
}

async function main() {
  if (!window.__QUOR_INTERNALS__) {
    print("no-bridge", {});
    return;
  }
  for (const name of commands) await call(name, {});
  await call("Relaunch_app", {});
  await call("abcdefghijklm", {});
  await call("session_store_read", { workspace: "/nowhere" });
  await call("plugin:dialog|message", {});
  await call("plugin:app|version", {});
  // Arguments nested deeper than the host reads are refused before any command sees them (the page itself
  // cannot write much deeper).
  await call("session_store_list", JSON.parse('{"workspace":' + "[".repeat(3000) + "]".repeat(3000) + "}"));
  const style = document.createElement("style");
  style.textContent = "#out { color: rgb(1, 2, 3); }";
  document.head.appendChild(style);
  print("style", { color: getComputedStyle(document.getElementById("out")).color });
  await framed();
  print("done", {});
}

// Frames inside the app page, one sandboxed (origin null), reach the message handler too; the host must not
// answer them. Each reports once, or the wait ends.
function framed() {
  const frames = [
    { name: "sandboxed", make: (f) => { f.sandbox = "allow-scripts"; f.src = "/frame.html"; } },
  ];
  // The same page from the shell's web origin.
  frames.push({ name: "web", make: (f) => { f.src = "http://quor.localhost/frame.html"; } });
  return Promise.all(frames.map(({ name, make }) => new Promise((resolve) => {
    const timer = setTimeout(() => { print("frame", { name, reported: false }); resolve(); }, 5000);
    const f = document.createElement("iframe");
    window.addEventListener("message", (e) => {
      if (e.source !== f.contentWindow || !e.data || !e.data.probeFrame) return;
      clearTimeout(timer);
      print("frame", { name, reported: true, ...e.data });
      resolve();
    });
    make(f);
    document.body.appendChild(f);
  })));
}

main();
