// The fixture's entry module: checks what the embedded front end needs from the local origin and
// reports the answers to the URL given in the page's "report" query parameter.
import { double } from "/chunk-FIXTURE.js";

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
}

function request(idbRequest) {
  return new Promise((resolve, reject) => {
    idbRequest.onsuccess = () => resolve(idbRequest.result);
    idbRequest.onerror = () => reject(idbRequest.error);
  });
}

// Counts the page's runs in IndexedDB: 1 on a fresh profile, one more for every later start.
async function bumpRunCounter() {
  const open = indexedDB.open("asset-fixture", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("runs");
  const db = await request(open);
  const tx = db.transaction("runs", "readwrite");
  const store = tx.objectStore("runs");
  const count = ((await request(store.get("count"))) || 0) + 1;
  store.put(count, "count");
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
  });
  db.close();
  return count;
}

async function fetched(path) {
  const response = await fetch(path);
  const body = new Uint8Array(await response.arrayBuffer());
  return {
    status: response.status,
    type: response.headers.get("content-type"),
    csp: response.headers.get("content-security-policy"),
    bytes: body.length,
    shell: new TextDecoder().decode(body).includes('id="fixture-root"'),
  };
}

async function check(results, name, run) {
  try {
    results[name] = await run();
  } catch (error) {
    results[name] = "error: " + String(error);
  }
}

const results = { href: location.href, secureContext: window.isSecureContext };
await check(results, "module", async () => double(21));
await check(results, "digest", async () =>
  hex(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("abc"))));
await check(results, "runs", bumpRunCounter);
await check(results, "color", async () => getComputedStyle(document.getElementById("fixture-root")).color);
await check(results, "image", async () => {
  const image = new Image();
  image.src = "/asset-image-FIXTURE.png";
  await image.decode();
  return image.naturalWidth + "x" + image.naturalHeight;
});
await check(results, "fetches", async () => {
  const out = {};
  for (const path of ["/", "/missing-FIXTURE.js", "/asset-font-FIXTURE.woff2", "/holidays/2026.json",
                      "/migration-target.html", "/style-FIXTURE.css", "/chunk-FIXTURE.js"]) {
    out[path] = await fetched(path);
  }
  return out;
});

const reportTo = new URLSearchParams(location.search).get("report");
if (reportTo) {
  await fetch(reportTo, {
    method: "POST",
    mode: "no-cors",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ page: "asset-fixture", results }),
  });
}
