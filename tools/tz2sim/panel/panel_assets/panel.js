// The front panel's page: draws the state the terminal sends and sends each
// click, key and switch as a small command. The server checks every command;
// the page only builds them.
"use strict";

const KEYS = "*0#d789c456b123aUDLRK\0\0\0";
const KEY_OF = { ArrowUp: "U", ArrowDown: "D", ArrowLeft: "L", ArrowRight: "R", Enter: "K" };
const MAX_LIST = 500;
const $ = (id) => document.getElementById(id);

// Seen by the browser tests: when each key press was clicked (wall clock, ms).
window.panelClicks = [];
window.panelStats = { updates: 0, windows: 0, t: 0 };

let ws = null;
function send(command) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(command);
}

// ---- keypad ------------------------------------------------------------------------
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
function buildKeypad() {
  const pad = $("keypad");
  for (let i = 0; i < 24; i++) {
    const k = KEYS[i];
    const b = document.createElement("button");
    b.className = "key";
    if (k === "\0") {
      b.classList.add("blank");
      b.disabled = true;
    } else {
      b.textContent = k;
      b.dataset.key = k;
      b.addEventListener("pointerdown", (e) => {
        e.preventDefault();
        startAudio();
        if (e.shiftKey) {
          if (latched.has(k)) { latched.delete(k); keyUp("latch:" + k); }
          else { latched.add(k); keyDown(k, "latch:" + k); }
          b.classList.toggle("latched", latched.has(k));
          return;
        }
        b.setPointerCapture(e.pointerId);
        keyDown(k, "ptr:" + e.pointerId);
      });
      const up = (e) => keyUp("ptr:" + e.pointerId);
      b.addEventListener("pointerup", up);
      b.addEventListener("pointercancel", up);
      b.addEventListener("contextmenu", (e) => e.preventDefault());
    }
    pad.appendChild(b);
  }
}
function keyFromEvent(e) {
  if (KEY_OF[e.key]) return KEY_OF[e.key];
  if (e.key.length === 1 && KEYS.indexOf(e.key) >= 0 && e.key !== "\0") return e.key;
  return null;
}
document.addEventListener("keydown", (e) => {
  if (e.target.closest("input, select, textarea")) return;
  const k = keyFromEvent(e);
  if (!k) return;
  e.preventDefault();
  if (!e.repeat) keyDown(k, "kbd:" + k); // the terminal repeats by itself
});
document.addEventListener("keyup", (e) => {
  const k = keyFromEvent(e);
  if (k) keyUp("kbd:" + k);
});
window.addEventListener("blur", () => {
  for (const src of [...held.keys()]) if (src.startsWith("kbd:")) keyUp(src);
});

// ---- switches, card, intercom --------------------------------------------------------
function buildControls() {
  for (const box of document.querySelectorAll("[data-switch]")) {
    box.addEventListener("change", () => {
      send("set " + box.dataset.switch + " " + (box.checked ? box.dataset.on : box.dataset.off));
    });
  }
  const fmt = $("card-format");
  const showFormat = () => {
    $("card").classList.toggle("raw", fmt.value === "bits");
    $("card-field-name").textContent = fmt.value === "35" ? "company" : "facility";
  };
  fmt.addEventListener("change", showFormat);
  showFormat();
  $("card").addEventListener("submit", (e) => {
    e.preventDefault();
    startAudio();
    let c = "card " + fmt.value + " ";
    if (fmt.value === "bits") c += $("card-bits").value.trim();
    else {
      c += $("card-field").value + " " + $("card-number").value;
      if ($("card-bad").checked) c += " parity bad";
    }
    if ($("card-pulse").value) c += " pulse " + $("card-pulse").value;
    if ($("card-interval").value) c += " interval " + $("card-interval").value;
    send(c);
  });
  $("intercom").addEventListener("submit", (e) => {
    e.preventDefault();
    startAudio();
    send("intercom " + $("intercom-id").value);
  });
}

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

function showState(m) {
  window.panelStats.updates++;
  window.panelStats.t = m.t;
  if (m.full) {
    window.panelStats.windows++;
    for (const id of ["timeline", "log", "lcd"]) $(id).textContent = "";
    trace.lines = new Map();
  }
  $("simtime").textContent = Number(m.t).toFixed(3);
  $("module").textContent = m.loaded ? "module loaded" : "module not loaded";
  for (const b of document.querySelectorAll(".key[data-key]"))
    b.classList.toggle("down", m.keys.indexOf(b.dataset.key) >= 0);
  lamp("led-ind2", m.ind[0]);
  lamp("led-ind3", m.ind[1]);
  lamp("led-rf", m.rf);
  $("rf-line").textContent = "RF_PWR line " + m.rfLine + (m.rfLine ? " (off)" : " (on)");
  $("expander").textContent = m.expanderAbsent ? "keypad expander absent (fault)" : "";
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
  const bell = m.bell;
  const ringing = !!bell.ringing; // the probe hears the tone line, whatever BELL_ON does
  const b = $("bell");
  b.classList.toggle("on", ringing);
  b.dataset.ringing = ringing ? "1" : "0";
  b.dataset.hz = ringing ? Math.round(bell.hz) : 0;
  b.dataset.count = bell.count || 0;
  $("bell-text").textContent = ringing
    ? "ringing " + Math.round(bell.hz) + " Hz"
    : (bell.count ? "silent; " + bell.count + " tone(s), last: " + bell.what : "silent");
  bellSound(ringing, bell.hz || 0);
  const w = $("wdt");
  w.classList.toggle("reset", !!m.wdt.reset);
  w.textContent = m.wdt.reset
    ? "BOARD RESET at " + stamp(m.wdt.reset.t) + " s: " + m.wdt.reset.cause
    : m.wdt.armed ? "armed, expires at " + stamp(m.wdt.expires) + " s" : "not armed";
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
  addTrace(m.trace, m.full);
}

// ---- logic analyser ------------------------------------------------------------------
const trace = { lines: new Map(), to: 0 };
window.panelTrace = trace; // seen by the browser tests
function addTrace(tr, full) {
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
}
function drawTrace() {
  requestAnimationFrame(drawTrace);
  if ($("la-pause").checked) return;
  const cv = $("la");
  const w = cv.clientWidth;
  if (cv.width !== w) cv.width = w;
  const g = cv.getContext("2d");
  g.fillStyle = "#0c0e10";
  g.fillRect(0, 0, cv.width, cv.height);
  const span = Number($("la-window").value);
  const left = 120, right = cv.width - 8, t1 = trace.to, t0 = t1 - span;
  const x = (t) => left + ((t - t0) / span) * (right - left);
  const rows = [...trace.lines.keys()];
  const rh = Math.max(14, Math.floor((cv.height - 16) / Math.max(1, rows.length)));
  cv.height = rh * rows.length + 18;
  g.font = "11px monospace";
  rows.forEach((name, r) => {
    const y0 = r * rh + 3, hi = y0 + 2, lo = y0 + rh - 4;
    g.fillStyle = "#8a939d";
    g.fillText(name, 4, y0 + rh - 5);
    const arr = trace.lines.get(name);
    g.strokeStyle = /^I2C/.test(name) ? "#7fe3ff" : /WIEG|XIN/.test(name) ? "#ffd23f" : /BELL/.test(name) ? "#ff9f1c" : "#6fdc6f";
    g.beginPath();
    let level = arr.length ? arr[0][1] : 1;
    let px = left;
    g.moveTo(px, level ? hi : lo);
    for (const [t, l] of arr) {
      if (t < t0) { level = l; g.moveTo(left, level ? hi : lo); continue; }
      const cx = x(t);
      g.lineTo(cx, level ? hi : lo);
      g.lineTo(cx, l ? hi : lo);
      level = l;
      px = cx;
    }
    g.lineTo(right, level ? hi : lo);
    g.stroke();
    // A faint band under the high stretches, so a quiet line's level shows.
    g.globalAlpha = 0.18;
    g.fillStyle = g.strokeStyle;
    for (let i = 0; i < arr.length; i++) {
      const [t, l] = arr[i];
      const next = i + 1 < arr.length ? arr[i + 1][0] : t1;
      if (!l || next < t0) continue;
      const a = x(Math.max(t, t0));
      g.fillRect(a, hi, x(Math.min(next, t1)) - a, lo - hi);
    }
    g.globalAlpha = 1;
  });
  g.fillStyle = "#8a939d";
  const axisY = rh * rows.length + 14;
  for (let i = 0; i <= 4; i++) {
    const t = t0 + (span * i) / 4;
    g.fillText(t.toFixed(3) + " s", Math.min(x(t), right - 60), axisY);
  }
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
      const a = $("answer");
      a.textContent = m.command + ": " + m.answer.trim();
      a.classList.toggle("refused", !/^ok/.test(m.answer));
    }
  };
}

buildKeypad();
buildControls();
connect();
requestAnimationFrame(drawTrace);
