// Opens a file address in a new window the way a page does after an awaited request (no user gesture left),
// twice; the host is to save both into the download folder beside the file the user already has there.
const print = (kind, value) => console.log("QUOR-PROBE " + JSON.stringify({ kind, ...value }));
const ADDRESS = "http://127.0.0.1:47913/result.png";

async function main() {
  await new Promise((done) => setTimeout(done, 300));
  window.open(ADDRESS, "_blank", "noopener,noreferrer");
  print("opened", { n: 1 });
  await new Promise((done) => setTimeout(done, 2000));
  window.open(ADDRESS, "_blank", "noopener,noreferrer");
  print("opened", { n: 2 });
}
main();
