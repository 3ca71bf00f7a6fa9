// The front panel's page: draws the terminal the state describes and sends
// each click, key and switch as a small command. The server checks every
// command; the page only builds them.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const KEY_OF = { ArrowUp: "U", ArrowDown: "D", ArrowLeft: "L", ArrowRight: "R", Enter: "K" };
const MAX_LIST = 500;
const $ = (id) => document.getElementById(id);

// Seen by the browser tests: when each key press was clicked (wall clock, ms).
window.panelClicks = [];
window.panelStats = { updates: 0, windows: 0, t: 0, clock: null };

let ws = null;
function send(command) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(command);
}

// ---- keys --------------------------------------------------------------------------
// The keymap comes with the first state, from the application's header:
// matrix order, 8 columns a row, "\0" where no key is.
let keymap = "";
const latched = new Set();
const held = new Map(); // pointer id or "kbd:" + key -> key
function keyDown(k, source) {
  if (held.has(source)) return;
  held.set(source, k);
  window.panelClicks.push({ key: k, t: performance.timeOrigin + performance.now() });
  send("press " + k);
}
function keyUp(source) {
  const k = held.get(source);
  if (k === undefined) return;
  held.delete(source);
  for (const other of held.values()) if (other === k) return; // still held another way
  send("release " + k);
}
function isKey(k) { return k.length === 1 && k !== "\0" && keymap.indexOf(k) >= 0; }
function keyTitle(k) {
  const i = keymap.indexOf(k);
  const where = "matrix row " + Math.floor(i / 8) + ", column " + (i % 8);
  // Digits, * and # are their own labels; the keymap names no other.
  const labelled = /[0-9*#]/.test(k);
  return "reads as '" + k + "' (" + where + ")" +
    (labelled ? "" : "; the keymap defines no label for this key, the cap shows what it reads as");
}
function pressable(el, k) {
  el.dataset.key = k;
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    startAudio();
    if (e.shiftKey) {
      if (latched.has(k)) { latched.delete(k); keyUp("latch:" + k); }
      else { latched.add(k); keyDown(k, "latch:" + k); }
      for (const x of document.querySelectorAll('[data-key="' + CSS.escape(k) + '"]'))
        x.classList.toggle("latched", latched.has(k));
      return;
    }
    el.setPointerCapture(e.pointerId);
    keyDown(k, "ptr:" + e.pointerId);
  });
  const up = (e) => keyUp("ptr:" + e.pointerId);
  el.addEventListener("pointerup", up);
  el.addEventListener("pointercancel", up);
  el.addEventListener("contextmenu", (e) => e.preventDefault());
  // Focused, Enter or Space press it (and nothing else).
  el.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) keyDown(k, "focus:" + k);
  });
  el.addEventListener("keyup", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.stopPropagation();
    keyUp("focus:" + k);
  });
  el.addEventListener("blur", () => keyUp("focus:" + k));
}
function svg(tag, attrs, parent) {
  const e = document.createElementNS(SVG, tag);
  for (const [a, v] of Object.entries(attrs)) e.setAttribute(a, v);
  if (parent) parent.appendChild(e);
  return e;
}
// The pad as a person uses it: digits in phone order with * 0 # below,
// the letter keys in a column beside them, the arrows and K below.
const PAD = [
  ["1", 0, 0], ["2", 1, 0], ["3", 2, 0], ["a", 3.3, 0],
  ["4", 0, 1], ["5", 1, 1], ["6", 2, 1], ["b", 3.3, 1],
  ["7", 0, 2], ["8", 1, 2], ["9", 2, 2], ["c", 3.3, 2],
  ["*", 0, 3], ["0", 1, 3], ["#", 2, 3], ["d", 3.3, 3],
  ["U", 1, 4.2], ["L", 0, 5.2], ["K", 1, 5.2], ["R", 2, 5.2], ["D", 1, 6.2],
];
function buildKeypad() {
  const pad = $("pad");
  pad.textContent = "";
  const placed = new Set();
  const place = (k, cx, cy) => {
    const g = svg("g", { class: "key" + (/[0-9*#]/.test(k) ? "" : " fn"), role: "button",
                         tabindex: "0", "aria-label": "key " + k }, pad);
    svg("rect", { class: "face", x: cx, y: cy, width: 52, height: 38, rx: 7 }, g);
    const t = svg("text", { x: cx + 26, y: cy + 25, "text-anchor": "middle" }, g);
    t.textContent = k;
    svg("title", {}, g).textContent = keyTitle(k);
    pressable(g, k);
    placed.add(k);
  };
  for (const [k, c, r] of PAD) if (isKey(k)) place(k, 122 + c * 62, 204 + r * 46);
  // Any key the keymap has that the drawing does not: a row of its own.
  let extra = 0;
  for (const k of keymap) if (isKey(k) && !placed.has(k)) place(k, 122 + (extra++) * 62, 530);
  // The wiring view: the same keys where the matrix has them.
  const m = $("matrix");
  m.textContent = "";
  const head = m.insertRow();
  head.appendChild(document.createElement("th"));
  for (let c = 0; c < 8; c++) head.appendChild(document.createElement("th")).textContent = "c" + c;
  for (let r = 0; r * 8 < keymap.length; r++) {
    const tr = m.insertRow();
    tr.appendChild(document.createElement("th")).textContent = "r" + r;
    for (let c = 0; c < 8; c++) {
      const td = tr.insertCell();
      const k = keymap[r * 8 + c];
      if (!k || k === "\0") { td.textContent = "-"; td.title = "no key at this crossing"; continue; }
      const b = td.appendChild(document.createElement("button"));
      b.type = "button";
      b.className = "wkey";
      b.textContent = k;
      b.title = keyTitle(k);
      pressable(b, k);
    }
  }
}
function keyFromEvent(e) {
  if (KEY_OF[e.key]) return KEY_OF[e.key];
  if (isKey(e.key)) return e.key;
  return null;
}
// Whether the focused control takes this key itself: a field every key,
// a button (drawn or not) Enter and Space, the analyser its arrows.
function ownKeys(target, key) {
  if (!target.closest) return false;
  if (target.closest("input[type=text], input[type=number], select, textarea")) return true;
  if ((key === "Enter" || key === " ") &&
      target.closest("input, button, summary, [data-key], .toggle, #reader")) return true;
  return /^Arrow|^[-+=]$/.test(key) && !!target.closest("#la");
}
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  if (ownKeys(e.target, e.key)) return;
  if (e.key === " ") { e.preventDefault(); if (!e.repeat) presentCard(); return; }
  if (e.key === "p") { e.preventDefault(); togglePause(); return; }
  if (e.key === "s") { e.preventDefault(); send("step"); return; }
  const k = keyFromEvent(e);
  if (!k) return;
  e.preventDefault();
  if (!e.repeat) keyDown(k, "kbd:" + k); // the terminal repeats by itself
});
document.addEventListener("keyup", (e) => {
  if (ownKeys(e.target, e.key)) return;
  const k = keyFromEvent(e);
  if (k) keyUp("kbd:" + k);
});
window.addEventListener("blur", () => {
  for (const src of [...held.keys()]) if (src.startsWith("kbd:")) keyUp(src);
});

// ---- switches on the device, inputs, card, intercom ----------------------------------
// Drawn switches: which level each sets when "on" (the user acted) and off.
const TOGGLES = {
  hook: { on: "low", off: "high", active: (l) => l === 0 },      // handset lifted
  tamper: { on: "high", off: "low", active: (l) => l === 1 },    // case open
  bracket: { on: "low", off: "high", active: (l) => l === 0 },   // off the bracket
};
const toggleState = { hook: false, tamper: false, bracket: false };
// A switch flipped and not yet acknowledged: updates built before the
// command ran still show the old state, and a second click meanwhile must
// flip it back, not repeat it.
const pendingToggle = {}; // name -> [state wanted, commands not yet acknowledged]
function flip(name) {
  const on = !toggleState[name];
  toggleState[name] = on;
  pendingToggle[name] = [on, (pendingToggle[name] ? pendingToggle[name][1] : 0) + 1];
  send("set " + name + " " + (on ? TOGGLES[name].on : TOGGLES[name].off));
}
function cardCommand() {
  const fmt = $("card-format").value;
  let c = "card " + fmt + " ";
  if (fmt === "bits") c += $("card-bits").value.trim();
  else {
    c += $("card-field").value + " " + $("card-number").value;
    if ($("card-bad").checked) c += " parity bad";
  }
  if ($("card-pulse").value) c += " pulse " + $("card-pulse").value;
  if ($("card-interval").value) c += " interval " + $("card-interval").value;
  return c;
}
function presentCard() {
  startAudio();
  send(cardCommand());
  const r = $("reader");
  r.classList.add("took");
  setTimeout(() => r.classList.remove("took"), 400);
}
function showCardFace() {
  const fmt = $("card-format").value;
  $("card-face").textContent = fmt === "bits" ? "bits " + $("card-bits").value
    : (fmt === "26" ? "H10301" : fmt + " bits") + " " + $("card-field").value + " / " + $("card-number").value;
}
function buildControls() {
  for (const box of document.querySelectorAll("[data-switch]")) {
    box.addEventListener("change", () => {
      send("set " + box.dataset.switch + " " + (box.checked ? box.dataset.on : box.dataset.off));
    });
  }
  for (const g of document.querySelectorAll("[data-toggle]")) {
    g.addEventListener("click", () => flip(g.dataset.toggle));
    g.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      if (!e.repeat) flip(g.dataset.toggle);
    });
  }
  const fmt = $("card-format");
  const showFormat = () => {
    $("card").classList.toggle("raw", fmt.value === "bits");
    $("card-field-name").textContent = fmt.value === "35" ? "company" : "facility";
    showCardFace();
  };
  fmt.addEventListener("change", showFormat);
  $("card").addEventListener("input", showCardFace);
  showFormat();
  $("card").addEventListener("submit", (e) => { e.preventDefault(); presentCard(); });
  const reader = $("reader");
  reader.addEventListener("click", presentCard);
  reader.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    if (!e.repeat) presentCard();
  });
  const token = $("card-token");
  token.addEventListener("dragstart", (e) => { e.dataTransfer.setData("text/plain", "tz2-card"); });
  reader.addEventListener("dragover", (e) => { e.preventDefault(); reader.classList.add("drop"); });
  reader.addEventListener("dragleave", () => reader.classList.remove("drop"));
  reader.addEventListener("drop", (e) => {
    e.preventDefault();
    reader.classList.remove("drop");
    if (e.dataTransfer.getData("text/plain") === "tz2-card") presentCard();
  });
  $("intercom").addEventListener("submit", (e) => {
    e.preventDefault();
    startAudio();
    send("intercom " + $("intercom-id").value);
  });
  // time
  $("pause").addEventListener("click", togglePause);
  $("step").addEventListener("click", () => send("step"));
  $("speed").addEventListener("change", () => send("speed " + $("speed").value));
  $("reboot").addEventListener("click", () => send("reboot"));
}
let clock = { paused: false, speed: 1, ratio: 0, apps: 0 };
function togglePause() { send(clock.paused ? "resume" : "pause"); }

// ---- the bell's sound ---------------------------------------------------------------
const audio = { ctx: null, osc: null, gain: null, hz: 0, playing: false };
window.panelAudio = audio;
function startAudio() {
  if (audio.ctx) return;
  const AC = window.AudioContext || window.webkitAudioContext;
  if (!AC) return;
  audio.ctx = new AC();
  audio.osc = audio.ctx.createOscillator();
  audio.osc.type = "square";
  audio.gain = audio.ctx.createGain();
  audio.gain.gain.value = 0;
  audio.osc.connect(audio.gain).connect(audio.ctx.destination);
  audio.osc.start();
}
function bellSound(ringing, hz) {
  if (!audio.ctx && ringing) startAudio();
  if (!audio.ctx) return;
  const on = ringing && hz > 0 && $("sound").checked;
  if (on) audio.osc.frequency.setValueAtTime(hz, audio.ctx.currentTime);
  audio.gain.gain.setTargetAtTime(on ? 0.08 : 0, audio.ctx.currentTime, 0.005);
  audio.playing = on;
  audio.hz = on ? hz : 0;
}

// ---- state ---------------------------------------------------------------------------
function lamp(id, on) { $(id).classList.toggle("on", !!on); }
function addLines(listId, items, classify) {
  const list = $(listId);
  const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  for (const text of items) {
    const li = document.createElement("li");
    li.textContent = text;
    if (classify) { const c = classify(text); if (c) li.className = c; }
    list.appendChild(li);
  }
  while (list.childElementCount > MAX_LIST) list.firstElementChild.remove();
  if (stick) list.scrollTop = list.scrollHeight;
}
function stamp(t) { return Number(t).toFixed(6).padStart(11); }
function classifyTimeline(line) {
  if (/BOARD RESET/.test(line)) return "reset";
  if (/ read (frame|\[)|frame \[/.test(line) || /card presented|Wiegand receiver got/.test(line)) return "card";
  if (/ read /.test(line)) return "read";
  if (/bell/.test(line)) return "bell";
  return "";
}

let outputsBuilt = false;
function showOutputs(outputs) {
  const table = $("outputs");
  if (!outputsBuilt) {
    for (const o of outputs) {
      const tr = document.createElement("tr");
      tr.id = "out-" + o.name;
      if (o.use === "door relay") tr.className = "door";
      tr.innerHTML = "<td><span class='lamp yellow'></span></td><td></td><td class='dim'></td><td class='dim'></td>";
      tr.children[1].textContent = o.name + (o.use ? " (" + o.use + ")" : "");
      tr.children[2].textContent = o.cmd;
      tr.children[3].textContent = o.pin;
      table.appendChild(tr);
    }
    outputsBuilt = true;
  }
  for (const o of outputs) {
    const tr = $("out-" + o.name);
    const active = o.use === "low when on" ? o.level === 0 : o.level === 1;
    tr.dataset.level = o.level;
    tr.dataset.active = active ? "1" : "0";
    tr.firstElementChild.firstElementChild.classList.toggle("on", active);
  }
}
function showToggles(inputs) {
  const text = { hook: ["on hook", "handset lifted"], tamper: ["case closed", "case open"],
                 bracket: ["on the bracket", "off the bracket"] };
  const el = { hook: "handset", tamper: "lid", bracket: "bracket" };
  const cls = { hook: "lifted", tamper: "open", bracket: "off-bracket" };
  for (const name of Object.keys(TOGGLES)) {
    const on = name in pendingToggle ? pendingToggle[name][0] : TOGGLES[name].active(inputs[name]);
    toggleState[name] = on;
    const g = $(el[name]);
    g.setAttribute("aria-pressed", on ? "true" : "false");
    (name === "bracket" ? $("case") : g).classList.toggle(cls[name], on);
    $(el[name] === "lid" ? "lid-text" : el[name] === "handset" ? "hook-text" : "bracket-text")
      .textContent = text[name][on ? 1 : 0];
  }
  $("switches").textContent = "hook " + inputs.hook + ", tamper " + inputs.tamper + ", bracket " +
    inputs.bracket + (inputs.reader ? "" : ", card reader unplugged");
}
function showClock(m) {
  clock = m.clock;
  window.panelStats.clock = m.clock;
  $("simtime").textContent = Number(m.t).toFixed(3);
  $("ratio").textContent = clock.paused ? "paused" : "x" + Number(clock.ratio).toFixed(2) +
    (clock.speed === 0 ? " (as fast as possible)" : "");
  const p = $("pause");
  p.textContent = clock.paused ? "Resume" : "Pause";
  p.setAttribute("aria-pressed", clock.paused ? "true" : "false");
  const sp = $("speed");
  const want = clock.speed === 0 ? "fast" : String(clock.speed);
  if (document.activeElement !== sp && [...sp.options].some((o) => o.value === want)) sp.value = want;
  const fast = $("speed-fast");
  fast.disabled = clock.apps > 0;
  fast.title = clock.apps > 0 ? "not while a program has the node open (" + clock.apps + " open)" : "";
}

function showState(m) {
  window.panelStats.updates++;
  window.panelStats.t = m.t;
  if (m.full) {
    window.panelStats.windows++;
    for (const id of ["timeline", "log", "lcd"]) $(id).textContent = "";
    trace.lines = new Map();
    trace.marks = [];
    if (m.keymap !== undefined && m.keymap !== keymap) { keymap = m.keymap; buildKeypad(); }
  }
  showClock(m);
  $("module").textContent = m.loaded ? "module loaded" : "module not loaded";
  for (const b of document.querySelectorAll("[data-key]"))
    b.classList.toggle("down", m.keys.indexOf(b.dataset.key) >= 0);
  lamp("led-ind2", m.ind[0]);
  lamp("led-ind3", m.ind[1]);
  lamp("led-rf", m.rf);
  $("rf-line").textContent = "RF power: RF_PWR line " + m.rfLine + (m.rfLine ? " (off)" : " (on)") +
    (m.expanderAbsent ? "; keypad expander absent (fault)" : "");
  showOutputs(m.outputs);
  lamp("usb1", m.usb[0]);
  lamp("usb2", m.usb[1]);
  lamp("wout0", m.wout[0]);
  lamp("wout1", m.wout[1]);
  for (const box of document.querySelectorAll("[data-switch]")) {
    const level = m.inputs[box.dataset.switch];
    if (document.activeElement !== box) box.checked = String(level) === (box.dataset.on === "high" ? "1" : "0");
    box.parentElement.title = "level " + level;
  }
  showToggles(m.inputs);
  const bell = m.bell;
  const ringing = !!bell.ringing; // the probe hears the tone line, whatever BELL_ON does
  const b = $("bell");
  b.classList.toggle("on", ringing);
  b.setAttribute("data-ringing", ringing ? "1" : "0");
  b.setAttribute("data-hz", ringing ? Math.round(bell.hz) : 0);
  b.setAttribute("data-count", bell.count || 0);
  $("bell-title").textContent = "bell: " + (ringing
    ? "ringing " + Math.round(bell.hz) + " Hz"
    : (bell.count ? "silent; " + bell.count + " tone(s), last: " + bell.what : "silent"));
  bellSound(ringing, bell.hz || 0);
  const w = $("wdt");
  // A reset is news until the module is loaded again.
  const down = !!m.wdt.reset && !m.loaded;
  w.classList.toggle("reset", down);
  w.textContent = m.wdt.reset && down
    ? "BOARD RESET at " + stamp(m.wdt.reset.t) + " s: " + m.wdt.reset.cause
    : (m.wdt.armed ? "armed, expires at " + stamp(m.wdt.expires) + " s" : "not armed") +
      (m.wdt.reset ? "; " + m.wdt.reset.count + " reset(s), the last at " + stamp(m.wdt.reset.t) + " s" : "");
  $("reset-banner").classList.toggle("hidden", !down);
  if (down) $("reset-cause").textContent = m.wdt.reset.cause + " at " + Number(m.wdt.reset.t).toFixed(3) + " s";
  $("reboot").classList.toggle("wanted", down);
  addLines("log", m.log.map(([t, s]) => stamp(t) + "  " + s.trimEnd()));
  addLines("lcd", m.lcd.map(([t, s]) => stamp(t) + "  " + s));
  addLines("timeline", m.tl, classifyTimeline);
  // The last card, in the words of the timeline (which decodes it).
  for (const line of m.tl) {
    let c = /Wiegand input lines carried (\[[+_]*\] \([^)]*\))/.exec(line);
    if (c) $("card-carried").textContent = c[1];
    c = /(pid \d+|\w+) read "(\[[+_]*\])"/.exec(line) || /(\w+) read frame (\[[+_]*\])/.exec(line);
    if (c) $("card-read").textContent = c[2] + " (" + c[1] + ")";
  }
  addMarks(m.tl);
  addTrace(m.trace, m.full);
}

// ---- logic analyser ------------------------------------------------------------------
const trace = { lines: new Map(), to: 0, marks: [] };
window.panelTrace = trace; // seen by the browser tests
const view = { dirty: true, cursor: null, t0: 0, t1: 1, left: 120, right: 100, rh: 16 };
// A happening of the timeline, not a line's level (those the trace shows).
function addMarks(lines) {
  for (const line of lines) {
    const m = /^\s*(\d+\.\d+)\s+(.*)$/.exec(line);
    if (!m || /^\S+ \(GP[A-H]\d+\) [01]$/.test(m[2]) || /^\S+ [01]$/.test(m[2])) continue;
    trace.marks.push([Number(m[1]), m[2]]);
  }
}
function addTrace(tr, full) {
  view.dirty = true;
  trace.to = Math.max(trace.to, tr.to);
  for (const l of tr.lines) {
    let arr = trace.lines.get(l.name);
    if (!arr || full) { arr = []; trace.lines.set(l.name, arr); }
    for (const c of l.c) arr.push(c);
  }
  // Keep 4 s and the level before them.
  const keep = trace.to - 4;
  for (const arr of trace.lines.values()) {
    let i = 0;
    while (i + 1 < arr.length && arr[i + 1][0] < keep) i++;
    if (i > 0) arr.splice(0, i);
  }
  let j = 0;
  while (j < trace.marks.length && trace.marks[j][0] < keep) j++;
  if (j > 0) trace.marks.splice(0, j);
}
function levelAt(arr, t) {
  let level = arr.length ? arr[0][1] : 1;
  for (const [ct, l] of arr) { if (ct > t) break; level = l; }
  return level;
}
const COLOUR = (name) => /^I2C/.test(name) ? "#7fe3ff" : /WIEG|XIN/.test(name) ? "#ffd23f"
  : /BELL/.test(name) ? "#ffb454" : "#7ee787";
function span() { return Number($("la-window").value); }
function zoom(f) {
  const sel = $("la-window");
  const i = sel.selectedIndex + f;
  if (i >= 0 && i < sel.options.length) sel.selectedIndex = i;
  view.dirty = true;
}
function cursorText() {
  const t = view.cursor;
  if (t === null) return "";
  let s = "t " + t.toFixed(6) + " s:";
  for (const [name, arr] of trace.lines) s += "  " + name + " " + levelAt(arr, t);
  const near = trace.marks.filter(([mt]) => Math.abs(mt - t) <= (view.t1 - view.t0) / 200);
  if (near.length) s += "  | " + near.map(([mt, x]) => mt.toFixed(6) + " " + x).join("; ");
  return s;
}
function drawTrace() {
  requestAnimationFrame(drawTrace);
  const cv = $("la");
  const w = cv.clientWidth;
  // Drawn again only when something changed: a full redraw every frame
  // keeps the page's main thread busy and its input slow.
  if (!view.dirty && cv.width === w) return;
  view.dirty = false;
  if (cv.width !== w) cv.width = w;
  const frozen = $("la-pause").checked;
  if (!frozen) { view.t1 = trace.to; view.t0 = view.t1 - span(); }
  else { const mid = (view.t0 + view.t1) / 2; view.t0 = mid - span() / 2; view.t1 = mid + span() / 2; }
  const g = cv.getContext("2d");
  g.fillStyle = "#0c0e10";
  g.fillRect(0, 0, cv.width, cv.height);
  const left = view.left, right = cv.width - 8, t0 = view.t0, t1 = view.t1;
  view.right = right;
  const x = (t) => left + ((t - t0) / (t1 - t0)) * (right - left);
  const rows = [...trace.lines.keys()];
  const rh = view.rh;
  const top = 10;
  const height = top + rh * rows.length + 18;
  if (rows.length && cv.height !== height) cv.height = height;
  g.font = "11px monospace";
  rows.forEach((name, r) => {
    const y0 = top + r * rh, hi = y0 + 2, lo = y0 + rh - 3;
    g.fillStyle = "#a3acb6";
    g.fillText(name, 4, y0 + rh - 4);
    const arr = trace.lines.get(name);
    g.strokeStyle = COLOUR(name);
    g.beginPath();
    let level = arr.length ? arr[0][1] : 1;
    g.moveTo(left, level ? hi : lo);
    for (const [t, l] of arr) {
      if (t < t0) { level = l; g.moveTo(left, level ? hi : lo); continue; }
      if (t > t1) break;
      const cx = x(t);
      g.lineTo(cx, level ? hi : lo);
      g.lineTo(cx, l ? hi : lo);
      level = l;
    }
    g.lineTo(right, level ? hi : lo);
    g.stroke();
    // A faint band under the high stretches, so a quiet line's level shows.
    g.globalAlpha = 0.18;
    g.fillStyle = g.strokeStyle;
    for (let i = 0; i < arr.length; i++) {
      const [t, l] = arr[i];
      const next = i + 1 < arr.length ? arr[i + 1][0] : t1;
      if (!l || next < t0 || t > t1) continue;
      const a = x(Math.max(t, t0));
      g.fillRect(a, hi, x(Math.min(next, t1)) - a, lo - hi);
    }
    g.globalAlpha = 1;
  });
  const bottom = top + rh * rows.length;
  // Markers: the timeline's happenings, a tick across the lines each.
  g.strokeStyle = "#ff9f1c";
  g.fillStyle = "#ff9f1c";
  for (const [t] of trace.marks) {
    if (t < t0 || t > t1) continue;
    const mx = x(t);
    g.globalAlpha = 0.35;
    g.beginPath(); g.moveTo(mx, top); g.lineTo(mx, bottom); g.stroke();
    g.globalAlpha = 1;
    g.beginPath(); g.moveTo(mx - 4, 0); g.lineTo(mx + 4, 0); g.lineTo(mx, 8); g.fill();
  }
  g.fillStyle = "#a3acb6";
  for (let i = 0; i <= 4; i++) {
    const t = t0 + ((t1 - t0) * i) / 4;
    g.fillText(t.toFixed(3) + " s", Math.min(x(t), right - 60), bottom + 12);
  }
  if (view.cursor !== null && view.cursor >= t0 && view.cursor <= t1) {
    const cx = x(view.cursor);
    g.strokeStyle = "#ffffff";
    g.beginPath(); g.moveTo(cx, top); g.lineTo(cx, bottom); g.stroke();
    g.fillStyle = "#ffffff";
    rows.forEach((name, r) => g.fillText(String(levelAt(trace.lines.get(name), view.cursor)),
                                         cx + 3, top + r * rh + rh - 4));
  }
  const text = cursorText();
  if (text && $("la-cursor").textContent !== text) $("la-cursor").textContent = text;
}
function buildAnalyser() {
  const cv = $("la");
  const tAt = (px) => view.t0 + ((px - view.left) / (view.right - view.left)) * (view.t1 - view.t0);
  cv.addEventListener("mousemove", (e) => {
    const r = cv.getBoundingClientRect();
    const px = e.clientX - r.left;
    view.cursor = px >= view.left ? tAt(px) : null;
    view.dirty = true;
  });
  cv.addEventListener("wheel", (e) => { e.preventDefault(); zoom(e.deltaY < 0 ? -1 : 1); }, { passive: false });
  cv.addEventListener("keydown", (e) => {
    const stepT = (view.t1 - view.t0) / 100;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      if (view.cursor === null) view.cursor = (view.t0 + view.t1) / 2;
      view.cursor += (e.key === "ArrowLeft" ? -1 : 1) * stepT * (e.shiftKey ? 10 : 1);
      view.dirty = true;
    } else if (e.key === "+" || e.key === "=") zoom(-1);
    else if (e.key === "-") zoom(1);
  });
  for (const id of ["la-window", "la-pause"]) $(id).addEventListener("change", () => { view.dirty = true; });
  $("la-in").addEventListener("click", () => zoom(-1));
  $("la-out").addEventListener("click", () => zoom(1));
  $("la-save").addEventListener("click", () => {
    const f = panelSave();
    download(f.vcdName, f.vcd);
    download(f.gtkwName, f.gtkw);
  });
}
// What the analyser shows, [t0, t1], as a VCD (1 ns steps) and a GTKWave save
// file that opens it with the same lines in the same order.
function panelSave() {
  const t0 = view.t0, t1 = view.t1;
  const ns = (t) => Math.round(t * 1e9);
  const names = [...trace.lines.keys()];
  const id = (i) => String.fromCharCode(33 + (i % 90)) + (i >= 90 ? String.fromCharCode(33 + Math.floor(i / 90)) : "");
  let vcd = "$version tz2sim front panel $end\n$timescale 1 ns $end\n$scope module tz2 $end\n";
  names.forEach((n, i) => { vcd += "$var wire 1 " + id(i) + " " + n.replace(/[^A-Za-z0-9_.\-\/]/g, "_") + " $end\n"; });
  vcd += "$upscope $end\n$enddefinitions $end\n#" + ns(t0) + "\n$dumpvars\n";
  names.forEach((n, i) => { vcd += levelAt(trace.lines.get(n), t0) + id(i) + "\n"; });
  vcd += "$end\n";
  const changes = [];
  names.forEach((n, i) => {
    for (const [t, l] of trace.lines.get(n)) if (t > t0 && t <= t1) changes.push([ns(t), l + id(i)]);
  });
  changes.sort((a, b) => a[0] - b[0]);
  let at = null;
  for (const [t, c] of changes) { if (t !== at) { vcd += "#" + t + "\n"; at = t; } vcd += c + "\n"; }
  vcd += "#" + ns(t1) + "\n";
  const base = "tz2-panel-" + t0.toFixed(3) + "-" + t1.toFixed(3);
  let gtkw = "[*] tz2sim front panel: the analyser's view\n[dumpfile] \"" + base + ".vcd\"\n" +
    "[timestart] " + ns(t0) + "\n[size] 1400 900\n@28\n";
  for (const n of names) gtkw += "tz2." + n.replace(/[^A-Za-z0-9_.\-\/]/g, "_") + "\n";
  return { vcdName: base + ".vcd", vcd, gtkwName: base + ".gtkw", gtkw };
}
window.panelSave = panelSave;
function download(name, text) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "application/octet-stream" }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

// ---- connection ----------------------------------------------------------------------
// The secret the panel's URL carries: kept for this tab (a reload, the
// reconnects) and taken out of the address bar, so that it is not shown
// or copied along with the page.
function panelToken() {
  const given = new URLSearchParams(location.search).get("token");
  if (given) {
    sessionStorage.setItem("tz2-panel-token", given);
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("tz2-panel-token") || "";
}

function connect() {
  ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                     "/ws?token=" + encodeURIComponent(panelToken()));
  ws.onopen = () => { $("conn").textContent = "connected"; $("conn").className = "conn on"; };
  ws.onclose = () => {
    $("conn").textContent = "disconnected";
    $("conn").className = "conn off";
    setTimeout(connect, 1000);
  };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === "state") showState(m);
    else if (m.type === "ack") {
      const set = /^set (\w+) /.exec(m.command);
      const p = set && pendingToggle[set[1]];
      if (p && --p[1] === 0) delete pendingToggle[set[1]]; // the updates from now on have it
      const a = $("answer");
      a.textContent = m.command + ": " + m.answer.trim();
      a.classList.toggle("refused", !/^ok/.test(m.answer));
    }
  };
}

buildControls();
buildAnalyser();
connect();
requestAnimationFrame(drawTrace);
