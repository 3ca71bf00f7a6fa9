#!/usr/bin/env python3
"""The front panel in a real browser, against an application on the bridge.

Starts `tz2sim serve` with the node in a FUSE mount and the panel on a free
port, runs a small application (a reader and a writer of the bridged node, as
two open files), opens the page in headless Chromium and drives it: keys by
mouse and keyboard, a card, a switch, an intercom call; the application's
commands (indicators, door relay, bell) must show on the page. Saves a
screenshot and the click-to-event latency measured at real time (reported,
not asserted) in the output directory.

Exit status 77 (skipped) only where the browser, its driver or Selenium is
missing, or the machine has no FUSE, with the reason printed.
"""
import argparse
import errno
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77
DEADLINE_S = 200  # the whole test; CTest's own timeout is above it


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def find_browser():
    for name in (os.environ.get("TZ2_CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


class App:
    """The application: one open file reads events, another writes commands."""

    def __init__(self, node):
        self.rfd = os.open(node, os.O_RDWR)
        self.wfd = os.open(node, os.O_RDWR)
        self.reads = []  # (wall time, bytes)
        self.error = None  # what ended the reads
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            try:
                data = os.read(self.rfd, 300)
            except OSError as e:
                self.error = e
                return
            now = time.time()
            with self.cv:
                self.reads.append((now, data))
                self.cv.notify_all()
            if not data:
                return

    def write(self, b):
        assert os.write(self.wfd, b) == len(b)

    def wait_for(self, pred, timeout, what):
        """Waits until pred(reads after the mark) holds; returns its value."""
        end = time.time() + timeout
        with self.cv:
            while True:
                got = pred(self.reads[self.mark_at:])
                if got:
                    return got
                left = end - time.time()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; read {self.text()!r}")
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            self.mark_at = len(self.reads)

    def text(self, since=None):
        return b"".join(d for _, d in self.reads[since if since is not None else self.mark_at:])

    mark_at = 0

    def close(self):
        for fd in (self.wfd, self.rfd):
            try:
                os.close(fd)
            except OSError:
                pass


# Every text the page shows against what it stands on: WCAG AA, 4.5:1. HTML
# text against its nearest background; the drawing's text against the shape
# under it (a key's face, the reader, the lid, the banner, the case).
CONTRAST_JS = """
const rgb = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
const lum = (c) => { const [r, g, b] = rgb(c).slice(0, 3).map((v) => { v /= 255;
  return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const opaque = (c) => c !== "transparent" && (rgb(c).length < 4 || rgb(c)[3] > 0);
const ratio = (a, b) => { const x = lum(a), y = lum(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
const page = getComputedStyle(document.body).backgroundColor;
const bgOf = (el) => { for (let e = el; e; e = e.parentElement) {
  const c = getComputedStyle(e).backgroundColor; if (opaque(c)) return c; } return page; };
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
const bad = [];
const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (w.nextNode()) {
  const el = w.currentNode.parentElement;
  if (!w.currentNode.textContent.trim() || el.closest("svg, script, title") || !shown(el)) continue;
  const fg = getComputedStyle(el).color, bg = bgOf(el), r = ratio(fg, bg);
  if (r < 4.5) bad.push([el.tagName + "#" + el.id, w.currentNode.textContent.trim().slice(0, 24), fg, bg, r.toFixed(2)]);
}
for (const t of document.querySelectorAll("#device text")) {
  if (!t.textContent.trim() || !shown(t)) continue;
  const under = t.closest(".key") ? t.closest(".key").querySelector(".face")
    : t.closest("#reset-banner") ? document.querySelector(".banner")
    : t.closest("#reader") ? document.querySelector(".reader")
    : t.closest("#lid") ? document.querySelector(".lid")
    : t.closest("#case") ? document.querySelector(".case")
    : t.closest("#bracket") ? document.querySelector(".bracket-plate") : null;
  const fg = getComputedStyle(t).fill, bg = under ? getComputedStyle(under).fill : page;
  const r = ratio(fg, bg);
  if (r < 4.5) bad.push(["svg text", t.textContent.trim().slice(0, 24), fg, bg, r.toFixed(2)]);
}
return bad;
"""

# Each element Tab reaches, by its id or label, and whether its focus shows:
# an outline, or in the drawing the focus colour on its shape.
TAB_ORDER_JS = """
window.tabSeen = [];
document.addEventListener("focusin", (e) => {
const el = e.target;
if (!el || el === document.body) return;
const name = el.tagName === "SUMMARY" ? el.parentElement.id
  : el.closest("#device") && el.getAttribute("aria-label") && el.classList.contains("key")
    ? el.getAttribute("aria-label") : el.id || el.getAttribute("aria-label") || el.tagName;
let seen;
if (el.closest("#device")) {
  const shape = el.querySelector(".face") || el.querySelector("rect");
  seen = getComputedStyle(shape).stroke === "rgb(255, 210, 63)";
} else {
  const cs = getComputedStyle(el);
  seen = cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2;
}
window.tabSeen.push([name, seen]);
});
"""


def first_read_of(ch):
    def pred(reads):
        for t, d in reads:
            if ch in d:
                return t
        return None
    return pred


def h10301(bits):
    """Facility and number of a 26-bit frame's bit text, parity checked."""
    b = [1 if c == "+" else 0 for c in bits]
    assert len(b) == 26, bits
    assert sum(b[0:13]) % 2 == 0 and sum(b[13:26]) % 2 == 1, f"parity of {bits}"
    fac = int("".join(map(str, b[1:9])), 2)
    num = int("".join(map(str, b[9:25])), 2)
    return fac, num


def upgrade(port, host, origin, target):
    """The status line of a WebSocket upgrade with these Host and Origin headers."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall((f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"Origin: {origin}\r\n\r\n").encode())
        return s.recv(200).split(b"\r\n")[0].decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tz2sim", required=True)
    ap.add_argument("--out", required=True, help="directory for the screenshot and the figures")
    args = ap.parse_args()

    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        skip("python3-selenium is not installed")
    browser = find_browser()
    if not browser:
        skip("chromium is not installed")
    chromedriver = shutil.which("chromedriver")
    if not chromedriver:
        skip("chromedriver (chromium-driver) is not installed")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse: the bridge the application reads through needs FUSE")

    def on_alarm(*_):
        raise TimeoutError(f"the panel test did not finish in {DEADLINE_S} s")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(DEADLINE_S)

    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="tz2panel.")
    mnt = os.path.join(tmp, "mnt")
    os.mkdir(mnt)
    ctl = os.path.join(tmp, "control.sock")
    log_path = os.path.join(args.out, "panel_serve.log")
    log = open(log_path, "w")
    serve = subprocess.Popen(
        [args.tz2sim, "serve", "--mount", mnt, "--control", ctl, "--panel", "0", "--reader"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    app = driver = None
    try:
        url = None
        end = time.time() + 30
        while url is None and time.time() < end:
            if serve.poll() is not None:
                raise AssertionError(f"tz2sim serve ended with {serve.returncode}: "
                                     + open(log_path).read()[-2000:])
            for line in open(log_path):
                if "panel on http://" in line:
                    url = line[line.index("http://"):].split()[0].rstrip(",")
            time.sleep(0.05)
        assert url, "the bridge never said where the panel is"
        parsed = urllib.parse.urlsplit(url)
        port = parsed.port
        token = urllib.parse.parse_qs(parsed.query)["token"][0]
        ws = f"/ws?token={token}"
        node = os.path.join(mnt, "tzkeypad")
        while not os.path.exists(node):
            assert time.time() < end, "the node never appeared"
            time.sleep(0.05)

        # The origin check: only the panel's own page, with the URL's token,
        # may open the socket.
        for host, origin, target, want in [
            (f"127.0.0.1:{port}", "http://evil.example", ws, "403"),
            (f"evil.example:{port}", f"http://evil.example:{port}", ws, "403"),  # DNS rebinding
            (f"127.0.0.1:{port}", "", ws, "403"),
            (f"127.0.0.1:{port}", f"http://127.0.0.1:{port}", "/ws", "403"),  # no token
            (f"127.0.0.1:{port}", f"http://127.0.0.1:{port}", ws, "101"),
            (f"localhost:{port}", f"http://localhost:{port}", ws, "101"),
        ]:
            status = upgrade(port, host, origin, target)
            assert want in status, f"Host {host} Origin {origin!r}: {status}"

        app = App(node)
        app.write(b"E")  # the Wiegand input on

        downloads = os.path.join(tmp, "downloads")
        os.mkdir(downloads)
        opts = webdriver.ChromeOptions()
        opts.binary_location = browser
        for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                  "--window-size=1400,1100", f"--user-data-dir={os.path.join(tmp, 'profile')}"):
            opts.add_argument(a)
        opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                               "download.prompt_for_download": False})
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
        driver = webdriver.Chrome(service=Service(chromedriver), options=opts)
        # The page as a 1400 x 900 window shows it (the window's own bars aside).
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1400, "height": 900, "deviceScaleFactor": 1,
                                "mobile": False})
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(10)
        driver.get(url)
        # Generous waits: a sanitizer build on a busy machine may run the
        # terminal slower than real time (its key repeat comes after about 2 s
        # of simulated time).
        wait = WebDriverWait(driver, 10, poll_frequency=0.05)
        wait.until(lambda d: d.execute_script("return window.panelStats.windows") >= 1)
        # The page keeps the token and takes it out of the address bar.
        assert "token" not in driver.current_url, driver.current_url

        def key(k):
            return driver.find_element(By.CSS_SELECTOR, f'#pad .key[data-key="{k}"]')

        began = time.time()

        def act():
            # No pointer travel time: a click is where it lands, at once.
            return ActionChains(driver, duration=0)

        def phase(what):
            print(f"{time.time() - began:6.1f} s  {what}", flush=True)

        def shot(name):
            path = os.path.join(args.out, name)
            driver.save_screenshot(path)
            return path

        def contrast(when):
            bad = driver.execute_script(CONTRAST_JS)
            assert not bad, f"text below 4.5:1 contrast ({when}): {bad[:6]}"

        def sim_time():
            return driver.execute_script("return Number(window.panelStats.t)")

        def clock():
            return driver.execute_script("return window.panelStats.clock")

        def click(element_id):
            driver.find_element(By.ID, element_id).click()

        # The drawn pad: the keymap's caps, where a person looks for them,
        # every key with its tooltip; the letters say the keymap names them not.
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#pad .key")) == 21)
        for k, want in (("5", "reads as '5'"), ("U", "defines no label")):
            title = key(k).find_element(By.TAG_NAME, "title").get_attribute("textContent")
            assert want in title, (k, title)
        x1, y1 = key("1").location["x"], key("1").location["y"]
        x9, y9 = key("9").location["x"], key("9").location["y"]
        assert x1 < x9 and y1 < y9, "1 is not above and left of 9 on the pad"
        assert key("0").location["y"] > y9, "0 is not below the digits"
        # The analyser is in view on 1400 x 900 with nothing to scroll to it.
        bottom, height, scroll = driver.execute_script(
            "return [document.getElementById('la').getBoundingClientRect().bottom,"
            " window.innerHeight, window.scrollY]")
        assert height == 900 and scroll == 0 and bottom <= height, (bottom, height, scroll)
        contrast("idle")
        time.sleep(0.3)
        shot("panel_idle.png")

        phase("the drawn pad, the layout, the contrast")

        # A PIN on the drawn pad, by mouse: each press reaches the application
        # as its event, in order.
        latencies = []
        pin = "1234567890"
        app.mark()
        start = app.mark_at
        for k in pin:
            app.mark()
            clicks = driver.execute_script("return window.panelClicks.length")
            act().click_and_hold(key(k)).perform()
            t_read = app.wait_for(first_read_of(k.encode()), 5, f"key {k}")
            t_click = driver.execute_script(f"return window.panelClicks[{clicks}].t") / 1000
            latencies.append((t_read - t_click) * 1000)
            wait.until(lambda d: "down" in key(k).get_attribute("class"))
            act().release(key(k)).perform()
            wait.until(lambda d: "down" not in key(k).get_attribute("class"))
            time.sleep(0.05)
        read = bytes(c for c in app.text(start) if chr(c) in pin).decode()
        assert read == pin, f"the application read {read!r} for the PIN {pin!r}"

        phase("a PIN by mouse")

        # The analyser's view has the keypad's interrupt and the I2C transfers
        # of those presses, and markers where the timeline has happenings.
        for line in ("KEYPAD_INT", "I2C_SCL"):
            n = driver.execute_script(
                f"const a = window.panelTrace.lines.get('{line}'); return a ? a.length : 0")
            assert n > 2, f"{line} has {n} changes in the analyser's view"
        assert driver.execute_script(
            "return window.panelTrace.marks.some(m => / read /.test(m[1]))"), "no marker of a read"
        # The cursor reads time and levels; the zoom narrows the window.
        la = driver.find_element(By.ID, "la")
        act().move_to_element_with_offset(la, la.size["width"] // 4, 0).perform()
        wait.until(lambda d: re.match(r"t \d+\.\d{6} s:.*KEYPAD_INT [01].*I2C_SCL [01]",
                                      d.find_element(By.ID, "la-cursor").text))
        before = Select(driver.find_element(By.ID, "la-window")).first_selected_option
        before = float(before.get_attribute("value"))
        click("la-in")
        after = float(Select(driver.find_element(By.ID, "la-window"))
                      .first_selected_option.get_attribute("value"))
        assert after < before, (before, after)
        # Saved: the lines shown as a VCD, and a .gtkw that opens it.
        click("la-save")
        end = time.time() + 10
        while len([f for f in os.listdir(downloads) if not f.endswith(".crdownload")]) < 2:
            assert time.time() < end, f"the save gave {os.listdir(downloads)}"
            time.sleep(0.1)
        vcd = [f for f in os.listdir(downloads) if f.endswith(".vcd")]
        gtkw = [f for f in os.listdir(downloads) if f.endswith(".gtkw")]
        assert len(vcd) == 1 and len(gtkw) == 1, os.listdir(downloads)
        vcd_text = open(os.path.join(downloads, vcd[0])).read()
        gtkw_text = open(os.path.join(downloads, gtkw[0])).read()
        assert "$enddefinitions" in vcd_text and " KEYPAD_INT $end" in vcd_text, vcd_text[:400]
        assert f'[dumpfile] "{vcd[0]}"' in gtkw_text and "tz2.I2C_SCL" in gtkw_text, gtkw_text
        click("la-out")
        driver.execute_script("document.activeElement.blur()")  # a button takes Enter itself

        phase("the analyser")

        # A held key repeats, from the computer's keyboard (Enter is K).
        app.mark()
        act().key_down(Keys.ENTER).perform()
        wait.until(lambda d: "down" in key("K").get_attribute("class"))
        app.wait_for(first_read_of(b"k"), 10, "the repeat of a held K")
        act().key_up(Keys.ENTER).perform()
        wait.until(lambda d: "down" not in key("K").get_attribute("class"))
        assert app.text().startswith(b"K"), app.text()
        # * and # from the keyboard.
        app.mark()
        act().key_down("#").perform()
        app.wait_for(first_read_of(b"#"), 5, "# typed")
        act().key_up("#").perform()
        wait.until(lambda d: "down" not in key("#").get_attribute("class"))

        phase("the keyboard")

        # Without a mouse: Tab reaches every control, each showing its focus,
        # and Enter on a drawn key presses it.
        driver.execute_script("document.activeElement.blur()")
        driver.execute_script(TAB_ORDER_JS)
        act().send_keys(Keys.TAB * 90).perform()
        reached = driver.execute_script("return window.tabSeen")
        names = {r[0] for r in reached}
        for want in ["key 5", "key #", "key U", "key K", "reader", "handset", "lid", "bracket",
                     "pause", "step", "speed", "reboot", "card-present", "la-save", "la",
                     "wiring", "intercom-call"]:
            assert want in names, f"Tab never reaches {want}: {sorted(names)}"
        unseen = [r[0] for r in reached if not r[1]]
        assert not unseen, f"focus not visible on {unseen}"
        app.mark()
        driver.execute_script("document.querySelector('#pad [data-key=\"5\"]').focus()")
        act().key_down(Keys.ENTER).perform()
        app.wait_for(first_read_of(b"5"), 5, "Enter on the focused key 5")
        act().key_up(Keys.ENTER).perform()
        wait.until(lambda d: "down" not in key("5").get_attribute("class"))
        driver.execute_script("document.activeElement.blur()")

        phase("Tab and focus")

        # Two keys at once: shift+click latches one, a click holds the other.
        act().key_down(Keys.SHIFT).click_and_hold(key("7")).release().key_up(
            Keys.SHIFT).perform()
        act().click_and_hold(key("8")).perform()
        wait.until(lambda d: "down" in key("7").get_attribute("class")
                   and "down" in key("8").get_attribute("class"))
        act().release(key("8")).perform()
        act().key_down(Keys.SHIFT).click_and_hold(key("7")).release().key_up(
            Keys.SHIFT).perform()
        wait.until(lambda d: "down" not in key("7").get_attribute("class"))

        # A page that goes away lets go of the keys it held.
        app.mark()
        act().click_and_hold(key("9")).perform()
        app.wait_for(first_read_of(b"9"), 5, "key 9")
        driver.get(url)  # the old page's socket closes with 9 still held
        wait.until(lambda d: d.execute_script("return window.panelStats.windows") >= 1)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#pad .key")) == 21)
        wait.until(lambda d: "down" not in key("9").get_attribute("class"))

        phase("latch, reload")

        # The drawn switches: the handset lifted off its hook, the case opened.
        app.mark()
        click("handset")
        app.wait_for(first_read_of(b"H"), 5, "the hook event")
        wait.until(lambda d: d.find_element(By.ID, "handset").get_attribute("aria-pressed") == "true")
        app.mark()
        click("lid")
        app.wait_for(first_read_of(b"T"), 5, "the tamper event")
        wait.until(lambda d: d.find_element(By.ID, "lid").get_attribute("aria-pressed") == "true")
        click("lid")
        app.wait_for(first_read_of(b"t"), 5, "the tamper cleared")
        click("handset")

        phase("switches")

        # A card presented by a click on the reader: the application reads its
        # frame; the page shows what the lines carried and what was read.
        def frame(reads):
            text = b"".join(d for _, d in reads)
            if b"[" in text and b"]" in text[text.index(b"["):]:
                s = text[text.index(b"[") + 1:]
                return s[:s.index(b"]")].decode()
            return None
        app.mark()
        Select(driver.find_element(By.ID, "card-format")).select_by_value("26")
        for field, v in (("card-field", "12"), ("card-number", "3456")):
            e = driver.find_element(By.ID, field)
            e.clear()
            e.send_keys(v)
        driver.execute_script("document.activeElement.blur()")
        click("reader")
        bits = app.wait_for(frame, 8, "the card's frame")
        assert h10301(bits) == (12, 3456), bits
        wait.until(lambda d: bits in d.find_element(By.ID, "card-read").text
                   and "facility 12 number 3456" in d.find_element(By.ID, "card-carried").text)
        shot("panel_card.png")
        # Space presents it too, and so does the card dropped on the reader
        # (the drag's events as the browser sends them: Selenium's own drag
        # does not reach HTML5 drag and drop).
        app.mark()
        act().send_keys(" ").perform()
        assert h10301(app.wait_for(frame, 8, "the card's frame after Space")) == (12, 3456)
        app.mark()
        driver.execute_script("""
            const dt = new DataTransfer();
            const fire = (el, type) => el.dispatchEvent(
                new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
            fire(document.getElementById("card-token"), "dragstart");
            fire(document.getElementById("reader"), "dragover");
            fire(document.getElementById("reader"), "drop");""")
        assert h10301(app.wait_for(frame, 8, "the card's frame after a drop")) == (12, 3456)

        phase("the card")

        # The application's commands show on the device: indicators, door relay.
        app.write(b"3")
        wait.until(lambda d: "on" in d.find_element(By.ID, "led-ind2").get_attribute("class")
                   and "on" in d.find_element(By.ID, "led-ind3").get_attribute("class"))
        app.write(b"R")
        wait.until(lambda d: d.find_element(By.ID, "out-OUT_R").get_attribute("data-active") == "1")
        assert driver.find_element(By.ID, "out-OUT_C").get_attribute("data-active") == "0"

        # An LCD register write, as the module's LCD path saw it.
        app.write(b"L12ab")
        wait.until(lambda d: "write 0x12 0xAB" in d.find_element(By.ID, "lcd").text)

        # An intercom call: caller ID 1 is the call for this terminal.
        app.mark()
        idf = driver.find_element(By.ID, "intercom-id")
        idf.clear()
        idf.send_keys("1")
        click("intercom-call")
        app.wait_for(first_read_of(b"I"), 12, "the intercom call")

        # The bell: its lamp lit at the probe's tone, and sounding at it.
        app.write(b"!")
        # Read in one go: the bell moves on to its next tone within a second,
        # and a loaded machine can put that between two separate reads.
        def bell_now(d):
            return d.execute_script(
                "const b = document.getElementById('bell');"
                "return [b.getAttribute('data-ringing'), Number(b.getAttribute('data-hz')),"
                " window.panelAudio.playing, window.panelAudio.hz, b.classList.contains('on')]")
        seen = []
        def sounding(d):
            seen.append(bell_now(d))
            ringing, hz, playing, audio_hz, lit = seen[-1]
            return ringing == "1" and lit and playing and 300 < hz < 3000 and round(audio_hz) == hz
        try:
            wait.until(sounding)
        except Exception:
            raise AssertionError(f"the bell never sounded at the tone it shows: {seen[-5:]}")

        # A command the panel does not take is refused, not carried out.
        answer = driver.execute_async_script("""
            const done = arguments[0];
            const s = new WebSocket("ws://" + location.host + "/ws?token=" +
                                    sessionStorage.getItem("tz2-panel-token"));
            s.onopen = () => s.send("press 5; quit");
            s.onmessage = (e) => { const m = JSON.parse(e.data);
                                   if (m.type === "ack") { s.close(); done(m.answer); } };
            setTimeout(() => done("no answer"), 5000);""")
        assert answer.startswith("refused"), answer
        assert serve.poll() is None, "the bridge stopped"

        phase("commands, LCD, intercom, bell")

        # A key held: its screenshot, and the contrast of the pressed cap.
        act().click_and_hold(key("5")).perform()
        wait.until(lambda d: "down" in key("5").get_attribute("class"))
        contrast("a key held")
        time.sleep(0.3)  # the analyser's view scrolls on
        held_shot = shot("panel_key_held.png")
        act().release(key("5")).perform()
        wait.until(lambda d: "down" not in key("5").get_attribute("class"))

        phase("the key held")

        # Pause: simulated time stands, for the page and for the application
        # (a key pressed meanwhile is not scanned until time goes on).
        click("pause")
        wait.until(lambda d: (clock() or {}).get("paused"))
        t_paused = sim_time()
        time.sleep(0.5)
        assert sim_time() == t_paused, (t_paused, sim_time())
        # A press is carried out at once; what it sets going gets no time
        # beyond a busy wait's few microseconds (a run of no length).
        app.mark()
        act().click_and_hold(key("4")).perform()
        wait.until(lambda d: "down" in key("4").get_attribute("class"))
        time.sleep(1.0)
        assert b"4" not in app.text(), f"read {app.text()!r} while paused"
        assert sim_time() - t_paused < 1e-3, (t_paused, sim_time())
        t_paused = sim_time()
        # One step: exactly 10 ms on, and still paused.
        click("step")
        wait.until(lambda d: sim_time() != t_paused)
        assert round((sim_time() - t_paused) * 1e9) == 10_000_000, (t_paused, sim_time())
        assert clock()["paused"]
        click("pause")  # now Resume
        app.wait_for(first_read_of(b"4"), 5, "the key pressed while paused, after resume")
        act().release(key("4")).perform()
        wait.until(lambda d: not clock()["paused"] and sim_time() > t_paused + 0.1)

        phase("pause and step")

        # Speed: 10x at the bridge; "as fast as possible" not offered while
        # the application has the node open.
        Select(driver.find_element(By.ID, "speed")).select_by_value("10")
        wait.until(lambda d: clock()["speed"] == 10)
        assert driver.find_element(By.ID, "speed-fast").get_attribute("disabled") == "true"

        # The watchdog, armed by the application and left to fire: the board
        # resets; the application's calls fail with EIO and the node refuses
        # opens until the reboot loads the module again.
        app.write(b"&")
        WebDriverWait(driver, 15, poll_frequency=0.05).until(
            lambda d: "BOARD RESET" in d.find_element(By.ID, "wdt").text)
        banner = driver.find_element(By.ID, "reset-banner").get_attribute("class")
        assert "hidden" not in banner, banner
        contrast("the board reset")
        app.t.join(5)
        assert app.error is not None and app.error.errno == errno.EIO, app.error
        try:
            os.close(os.open(node, os.O_RDWR))
            raise AssertionError("the node opened with no module behind it")
        except OSError as e:
            assert e.errno == errno.ENODEV, e
        app.close()
        Select(driver.find_element(By.ID, "speed")).select_by_value("1")
        click("reboot")
        wait.until(lambda d: d.find_element(By.ID, "module").text == "module loaded")
        assert "hidden" in driver.find_element(By.ID, "reset-banner").get_attribute("class")
        app = App(node)
        app.mark()
        act().click_and_hold(key("6")).perform()
        app.wait_for(first_read_of(b"6"), 5, "a key after the reboot")
        act().release(key("6")).perform()

        phase("the watchdog and the reboot")

        # On demand: the board resets and the module comes back, while the
        # application sees its file fail and opens again.
        click("reboot")
        app.t.join(5)
        assert app.error is not None and app.error.errno == errno.EIO, app.error
        app.close()
        wait.until(lambda d: d.find_element(By.ID, "module").text == "module loaded")
        app = App(node)
        app.mark()
        act().click_and_hold(key("2")).perform()
        app.wait_for(first_read_of(b"2"), 5, "a key after the reboot on demand")
        act().release(key("2")).perform()

        phase("the reboot on demand")

        # As fast as possible, once no application has the node open; the
        # next open brings the clock back to real time.
        # Its read, still waiting, holds the file until a key ends it.
        app.close()
        app = None
        act().click_and_hold(key("1")).perform()
        wait.until(lambda d: clock()["apps"] == 0)
        act().release(key("1")).perform()
        Select(driver.find_element(By.ID, "speed")).select_by_value("fast")
        wait.until(lambda d: clock()["speed"] == 0)
        t0, w0 = sim_time(), time.time()
        time.sleep(1.5)
        ran = (sim_time() - t0) / (time.time() - w0)
        assert ran > 2, f"as fast as possible ran {ran:.2f} x real time"
        app = App(node)
        wait.until(lambda d: clock()["speed"] == 1)

        phase("as fast as possible")

        med = statistics.median(latencies)
        report = (f"click-to-event latency at real time, {len(latencies)} key presses: "
                  f"median {med:.1f} ms, min {min(latencies):.1f} ms, max {max(latencies):.1f} ms "
                  f"(browser pointerdown to the application's read returning)\n")
        with open(os.path.join(args.out, "panel_latency.txt"), "w") as f:
            f.write(report)
        print(report, end="")
        print(f"screenshots: {args.out}/panel_idle.png, {held_shot}, {args.out}/panel_card.png")
        return 0
    finally:
        signal.alarm(0)
        if driver is not None:
            driver.quit()
        if app is not None:
            app.close()
        serve.send_signal(signal.SIGTERM)
        try:
            serve.wait(15)
        except subprocess.TimeoutExpired:
            serve.kill()
            serve.wait()
        if os.path.ismount(mnt) and shutil.which("fusermount3"):  # left mounted by a crash
            subprocess.run(["fusermount3", "-u", mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)
        log.close()


if __name__ == "__main__":
    sys.exit(main())
