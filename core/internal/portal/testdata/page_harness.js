// Runs the phone page's script against stand-ins for the DOM, fetch, timers and WebRTC, on a fake
// clock, and checks what the page shows. Usage: node page_harness.js rendered-index.html
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const html = fs.readFileSync(process.argv[2], "utf8");
const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];

// Elements with an id, as the markup has them before the script runs.
function elements() {
  const els = {};
  const re = /<(\w+) id="(\w+)"(?: class="([^"]*)")?>([^<]*)<\/\1>/g;
  let m;
  while ((m = re.exec(html))) els[m[2]] = { textContent: m[4], className: m[3] || "" };
  return els;
}

// Lets every pending promise chain run.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

function makeClock() {
  let now = 0;
  let seq = 0;
  let timers = [];
  return {
    setTimeout(fn, ms) {
      timers.push({ id: ++seq, at: now + (ms || 0), fn });
      return seq;
    },
    clearTimeout(id) {
      timers = timers.filter((t) => t.id !== id);
    },
    async until(end) {
      for (;;) {
        await settle();
        timers.sort((a, b) => a.at - b.at || a.id - b.id);
        const t = timers[0];
        if (!t || t.at > end) break;
        timers.shift();
        now = t.at;
        t.fn();
      }
      now = Math.max(now, end);
      await settle();
    },
  };
}

const never = () => new Promise(() => {});

function response(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: () => (typeof body === "string" ? Promise.reject(new SyntaxError("not JSON")) : Promise.resolve(body)),
  };
}

// One page load. `sc` says how each outside party behaves; returns what it saw and a clock.
function load(sc) {
  const clock = makeClock();
  const els = elements();
  const fetches = [];
  const peers = [];

  function fetch(url, opts) {
    fetches.push({ url: String(url), opts: opts || {} });
    if (url === "/api/status") {
      if (sc.status === "reject") return Promise.reject(new TypeError("network"));
      if (sc.status === "badjson") return Promise.resolve(response(200, "<html>"));
      return Promise.resolve(response(200, sc.status));
    }
    if (url === "/api/ipv6") {
      if (!sc.lan6) return Promise.resolve(response(200, { source: "", global: false, probe: "" }));
      return Promise.resolve(response(200, { source: "", global: false, probe: "http://[2001:db8:77::1]:8080/api/ipv6" }));
    }
    if (url === "http://[2001:db8:77::1]:8080/api/ipv6") {
      if (sc.lan6 === "hang") {
        return new Promise((_, reject) => {
          if (opts && opts.signal) opts.signal.addEventListener("abort", () => reject(new Error("aborted")));
        });
      }
      if (sc.lan6 === "reject") return Promise.reject(new TypeError("network"));
      return Promise.resolve(response(200, { source: sc.lan6.source, global: sc.lan6.global, probe: "" }));
    }
    if (url === "http://[2001:db8::1]/v6") {
      if (sc.ipv6 === "resolve") return Promise.resolve(response(0, ""));
      if (sc.ipv6 === "hang") {
        return new Promise((_, reject) => {
          if (opts && opts.signal) opts.signal.addEventListener("abort", () => reject(new Error("aborted")));
        });
      }
      return Promise.reject(new TypeError("network"));
    }
    if (String(url).startsWith("http://echo.test/")) {
      if (sc.echo === "reject") return Promise.reject(new TypeError("network"));
      if (sc.echo && sc.echo.status) return Promise.resolve(response(sc.echo.status, { ip: "198.51.100.1" }));
      return Promise.resolve(response(200, sc.echo));
    }
    return Promise.reject(new Error("unexpected fetch " + url));
  }

  class FakePeer {
    constructor(config) {
      if (sc.rtc === "throws") throw new Error("no peer connections here");
      this.config = config;
      this.iceGatheringState = "new";
      this.closed = false;
      peers.push(this);
    }
    createDataChannel(name) {
      this.channel = name;
      return {};
    }
    createOffer() {
      return Promise.resolve({ type: "offer", sdp: "" });
    }
    setLocalDescription() {
      this.iceGatheringState = "gathering";
      for (const [at, cand] of sc.rtc.candidates) {
        clock.setTimeout(() => this.onicecandidate && this.onicecandidate({ candidate: { candidate: cand } }), at);
      }
      if (sc.rtc.end !== undefined) {
        clock.setTimeout(() => {
          this.iceGatheringState = "complete";
          if (this.onicegatheringstatechange) this.onicegatheringstatechange();
          if (this.onicecandidate) this.onicecandidate({ candidate: null });
        }, sc.rtc.end);
      }
      return Promise.resolve();
    }
    close() {
      this.closed = true;
    }
  }

  const window = {};
  if (sc.rtc !== null) window.RTCPeerConnection = FakePeer;
  const ctx = {
    window,
    document: { getElementById: (id) => els[id] },
    fetch,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    AbortController,
    URL,
    Promise,
    console,
  };
  vm.runInNewContext(script, ctx);
  return { clock, els, fetches, peers };
}

// Text and class of each element.
function shown(els) {
  const out = {};
  for (const id of ["routed", "device", "label", "exit", "webrtc", "ipv6", "verdict"]) {
    out[id] = [els[id].textContent, els[id].className];
  }
  return out;
}

const GOOD = "✓ This phone is clean and routed.";
const BAD = "⚠ Issues above — fix before using this phone.";
const routed = { phone_ip: "192.168.1.50", known: true, label: "Lane 1", proxy: "socks5://10.0.0.1:1080" };
const host = "candidate:1 1 udp 2122260223 192.168.1.50 50000 typ host generation 0";
const srflx = (ip) => `candidate:2 1 udp 1686052607 ${ip} 61000 typ srflx raddr 192.168.1.50 rport 50000`;
const cleanRTC = { candidates: [[10, host], [20, srflx("10.20.30.40")]], end: 30 };
const base = { status: routed, ipv6: "reject", rtc: cleanRTC, echo: { ip: "203.0.113.7" } };
const RUNNING = ["Running checks…", ""];
const allGood = {
  routed: ["yes", "pill good"],
  device: ["192.168.1.50", "val"],
  label: ["Lane 1", "val"],
  exit: ["203.0.113.7", "val"],
  webrtc: ["clean", "pill good"],
  ipv6: ["blocked", "pill good"],
  verdict: [GOOD, "good"],
};

// Each case: a scenario (changes to `base`) and what the page shows at given times (changes to
// allGood).
const cases = [
  { name: "routed and clean", sc: {}, at: [[5000, {}]] },
  {
    name: "not routed",
    sc: { status: { phone_ip: "192.168.1.77", known: false, label: "", proxy: "" } },
    at: [[5000, { routed: ["not routed", "pill bad"], device: ["192.168.1.77", "val"], label: ["unassigned", "val"], verdict: [BAD, "bad"] }]],
  },
  {
    name: "portal unreachable",
    sc: { status: "reject" },
    at: [[5000, { routed: ["gateway unreachable", "pill bad"], device: ["unknown", "val"], label: ["unassigned", "val"], verdict: [BAD, "bad"] }]],
  },
  {
    name: "status is not JSON",
    sc: { status: "badjson" },
    at: [[5000, { routed: ["gateway unreachable", "pill bad"], device: ["unknown", "val"], label: ["unassigned", "val"], verdict: [BAD, "bad"] }]],
  },
  { name: "IPv6 reachable", sc: { ipv6: "resolve" }, at: [[5000, { ipv6: ["reachable", "pill bad"], verdict: [BAD, "bad"] }]] },
  {
    name: "the phone reaches this computer over IPv6 from a global address",
    sc: { lan6: { source: "2001:db8:77::50", global: true } },
    at: [[5000, { ipv6: ["reachable", "pill bad"], verdict: [BAD, "bad"] }]],
  },
  { name: "the phone's IPv6 source is not global", sc: { lan6: { source: "fd00::50", global: false } }, at: [[5000, {}]] },
  { name: "this computer's IPv6 address is out of the phone's reach", sc: { lan6: "reject" }, at: [[5000, {}]] },
  {
    name: "the IPv6 probe of this computer hangs until aborted",
    sc: { lan6: "hang" },
    at: [
      [2400, { ipv6: ["testing…", "pill"], verdict: RUNNING }],
      [2600, {}],
    ],
  },
  {
    name: "IPv6 probe hangs until aborted",
    sc: { ipv6: "hang" },
    at: [
      [2400, { ipv6: ["testing…", "pill"], verdict: RUNNING }],
      [2600, {}],
    ],
  },
  {
    name: "public STUN answer",
    sc: { rtc: { candidates: [[10, host], [20, srflx("203.0.113.9")]], end: 30 } },
    at: [[5000, { webrtc: ["leaking", "pill bad"], verdict: [BAD, "bad"] }]],
  },
  { name: "no WebRTC", sc: { rtc: null }, at: [[5000, { webrtc: ["n/a", "pill"] }]] },
  { name: "peer connection refused", sc: { rtc: "throws" }, at: [[5000, { webrtc: ["n/a", "pill"] }]] },
  {
    name: "gathering never ends",
    sc: { rtc: { candidates: [[10, host]] } },
    at: [
      [2900, { webrtc: ["testing…", "pill"], verdict: RUNNING }],
      [3100, {}],
    ],
  },
  {
    name: "gathering ends, then the 3-second report shows a late leak; the verdict stays",
    sc: { rtc: { candidates: [[10, host], [1500, srflx("198.51.100.20")]], end: 30 } },
    at: [
      [1000, {}],
      [3100, { webrtc: ["leaking", "pill bad"] }],
    ],
  },
  { name: "echo service down", sc: { echo: "reject" }, at: [[5000, { exit: ["unavailable", "val"] }]] },
  { name: "echo service error", sc: { echo: { status: 500 } }, at: [[5000, { exit: ["unavailable", "val"] }]] },
  { name: "echo answer without ip", sc: { echo: { address: "x" } }, at: [[5000, { exit: ["unavailable", "val"] }]] },
];

// Private ranges do not leak; everything else does; names (mDNS) carry no address.
for (const [ip, leaks] of [
  ["10.255.0.1", false], ["172.16.0.1", false], ["172.31.255.254", false], ["169.254.3.4", false],
  ["192.168.0.1", false], ["172.15.0.1", true], ["172.32.0.1", true], ["100.64.0.1", true],
  ["127.0.0.1", true], ["192.169.0.1", true], ["8.8.8.8", true],
]) {
  cases.push({
    name: `candidate ${ip}`,
    sc: { rtc: { candidates: [[10, srflx(ip)]], end: 20 } },
    at: [[5000, leaks ? { webrtc: ["leaking", "pill bad"], verdict: [BAD, "bad"] } : {}]],
  });
}
cases.push({
  name: "mDNS host candidate",
  sc: { rtc: { candidates: [[10, "candidate:1 1 udp 2122260223 0c2a4d1e-7d3b.local 50000 typ host"]], end: 20 } },
  at: [[5000, {}]],
});

async function main() {
  // Before the script has run, everything is waiting.
  const before = shown(elements());
  assert.deepStrictEqual(before, {
    routed: ["checking…", "pill"], device: ["…", "val"], label: ["…", "val"], exit: ["…", "val"],
    webrtc: ["testing…", "pill"], ipv6: ["testing…", "pill"], verdict: RUNNING,
  });

  let failed = 0;
  for (const c of cases) {
    const sc = Object.assign({}, base, c.sc);
    const page = load(sc);
    try {
      for (const [t, changes] of c.at) {
        await page.clock.until(t);
        assert.deepStrictEqual(shown(page.els), Object.assign({}, allGood, changes), `at ${t} ms`);
      }
      // One load, one round of checks: nothing polls afterwards.
      const count = page.fetches.length;
      await page.clock.until(120000);
      assert.strictEqual(page.fetches.length, count, "the page fetched again later");
    } catch (e) {
      failed++;
      console.log(`FAIL ${c.name}: ${e.message}`);
    }
  }

  // What the checks ask of the outside, in the first case.
  const page = load(base);
  await page.clock.until(5000);
  const byUrl = Object.fromEntries(page.fetches.map((f) => [f.url, f.opts]));
  try {
    assert.deepStrictEqual(Object.keys(byUrl).sort(), ["/api/ipv6", "/api/status", "http://[2001:db8::1]/v6", "http://echo.test/ip?format=json"]);
    assert.strictEqual(byUrl["/api/ipv6"].cache, "no-store");
    assert.strictEqual(byUrl["/api/status"].cache, "no-store");
    assert.strictEqual(byUrl["http://[2001:db8::1]/v6"].cache, "no-store");
    assert.strictEqual(byUrl["http://[2001:db8::1]/v6"].mode, "no-cors");
    assert.strictEqual(byUrl["http://echo.test/ip?format=json"].cache, "no-store");
    assert.strictEqual(page.fetches[0].url, "/api/status", "the status comes first");
    assert.strictEqual(page.peers.length, 1);
    // The config object comes from the page's realm: compared by its JSON.
    assert.strictEqual(JSON.stringify(page.peers[0].config), JSON.stringify({ iceServers: [{ urls: "stun:stun.test:3478" }] }));
    assert.ok(page.peers[0].channel, "no data channel was added");
  } catch (e) {
    failed++;
    console.log(`FAIL requests: ${e.message}`);
  }

  if (failed) {
    console.log(`${failed} case(s) failed`);
    process.exit(1);
  }
  console.log("all cases passed");
}

main().catch((e) => {
  console.log("harness error: " + (e && e.stack));
  process.exit(1);
});
