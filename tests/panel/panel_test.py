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
import os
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
DEADLINE_S = 150  # the whole test; CTest's own timeout is above it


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
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            try:
                data = os.read(self.rfd, 300)
            except OSError:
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

        opts = webdriver.ChromeOptions()
        opts.binary_location = browser
        for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                  "--window-size=1500,1400", f"--user-data-dir={os.path.join(tmp, 'profile')}"):
            opts.add_argument(a)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
        driver = webdriver.Chrome(service=Service(chromedriver), options=opts)
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(10)
        driver.get(url)
        # Generous waits: a sanitizer build on a busy machine may run the
        # terminal slower than real time (its key repeat comes after about 2 s
        # of simulated time).
        wait = WebDriverWait(driver, 10)
        wait.until(lambda d: d.execute_script("return window.panelStats.windows") >= 1)
        # The page keeps the token and takes it out of the address bar.
        assert "token" not in driver.current_url, driver.current_url

        def key(k):
            return driver.find_element(By.CSS_SELECTOR, f'.key[data-key="{k}"]')

        # Keys by mouse: each press reaches the application as its event.
        latencies = []
        for k in "1234567890":
            app.mark()
            clicks = driver.execute_script("return window.panelClicks.length")
            ActionChains(driver).click_and_hold(key(k)).perform()
            t_read = app.wait_for(first_read_of(k.encode()), 5, f"key {k}")
            t_click = driver.execute_script(f"return window.panelClicks[{clicks}].t") / 1000
            latencies.append((t_read - t_click) * 1000)
            wait.until(lambda d: "down" in key(k).get_attribute("class"))
            ActionChains(driver).release(key(k)).perform()
            wait.until(lambda d: "down" not in key(k).get_attribute("class"))
            time.sleep(0.05)

        # The analyser's view has the keypad's interrupt and the I2C transfers
        # of those presses, as the trace records them.
        for line in ("KEYPAD_INT", "I2C_SCL"):
            n = driver.execute_script(
                f"const a = window.panelTrace.lines.get('{line}'); return a ? a.length : 0")
            assert n > 2, f"{line} has {n} changes in the analyser's view"

        # A held key repeats, from the computer's keyboard (Enter is K).
        app.mark()
        ActionChains(driver).key_down(Keys.ENTER).perform()
        wait.until(lambda d: "down" in key("K").get_attribute("class"))
        app.wait_for(first_read_of(b"k"), 10, "the repeat of a held K")
        ActionChains(driver).key_up(Keys.ENTER).perform()
        wait.until(lambda d: "down" not in key("K").get_attribute("class"))
        assert app.text().startswith(b"K"), app.text()

        # Two keys at once: shift+click latches one, a click holds the other.
        ActionChains(driver).key_down(Keys.SHIFT).click_and_hold(key("7")).release().key_up(
            Keys.SHIFT).perform()
        ActionChains(driver).click_and_hold(key("8")).perform()
        wait.until(lambda d: "down" in key("7").get_attribute("class")
                   and "down" in key("8").get_attribute("class"))
        ActionChains(driver).release(key("8")).perform()
        ActionChains(driver).key_down(Keys.SHIFT).click_and_hold(key("7")).release().key_up(
            Keys.SHIFT).perform()
        wait.until(lambda d: "down" not in key("7").get_attribute("class"))

        # A page that goes away lets go of the keys it held.
        app.mark()
        ActionChains(driver).click_and_hold(key("9")).perform()
        app.wait_for(first_read_of(b"9"), 5, "key 9")
        driver.get(url)  # the old page's socket closes with 9 still held
        wait.until(lambda d: d.execute_script("return window.panelStats.windows") >= 1)
        wait.until(lambda d: "down" not in key("9").get_attribute("class"))

        # A switch: the handset lifted is an event.
        app.mark()
        driver.find_element(By.CSS_SELECTOR, '[data-switch="hook"]').click()
        app.wait_for(first_read_of(b"H"), 5, "the hook event")

        # A card: the application reads its frame; the page's timeline shows it.
        app.mark()
        Select(driver.find_element(By.ID, "card-format")).select_by_value("26")
        for field, v in (("card-field", "12"), ("card-number", "3456")):
            e = driver.find_element(By.ID, field)
            e.clear()
            e.send_keys(v)
        driver.find_element(By.ID, "card-present").click()

        def frame(reads):
            text = b"".join(d for _, d in reads)
            if b"[" in text and b"]" in text[text.index(b"["):]:
                s = text[text.index(b"[") + 1:]
                return s[:s.index(b"]")].decode()
            return None
        bits = app.wait_for(frame, 8, "the card's frame")
        assert h10301(bits) == (12, 3456), bits
        wait.until(lambda d: bits in d.find_element(By.ID, "card-read").text
                   and "facility 12 number 3456" in d.find_element(By.ID, "card-carried").text)

        # The application's commands show on the page: indicators, door relay.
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
        driver.find_element(By.ID, "intercom-call").click()
        app.wait_for(first_read_of(b"I"), 12, "the intercom call")

        # The bell: seen ringing at the probe's tone, and sounding at it.
        app.write(b"!")
        # Read in one go: the bell moves on to its next tone within a second,
        # and a loaded machine can put that between two separate reads.
        def bell_now(d):
            return d.execute_script(
                "const b = document.getElementById('bell');"
                "return [b.getAttribute('data-ringing'), Number(b.getAttribute('data-hz')),"
                " window.panelAudio.playing, window.panelAudio.hz]")
        seen = []
        def sounding(d):
            seen.append(bell_now(d))
            ringing, hz, playing, audio_hz = seen[-1]
            return ringing == "1" and playing and 300 < hz < 3000 and round(audio_hz) == hz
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

        # The screenshot: a key held, both LEDs, the door relay on, the card read.
        ActionChains(driver).click_and_hold(key("5")).perform()
        wait.until(lambda d: "down" in key("5").get_attribute("class"))
        time.sleep(0.3)  # the analyser's view scrolls on
        shot = os.path.join(args.out, "panel.png")
        driver.save_screenshot(shot)
        ActionChains(driver).release(key("5")).perform()

        # The watchdog: armed by the application, then left to fire.
        app.write(b"&")
        wait.until(lambda d: d.find_element(By.ID, "wdt").text.startswith("armed"))
        WebDriverWait(driver, 15).until(
            lambda d: "BOARD RESET" in d.find_element(By.ID, "wdt").text)

        med = statistics.median(latencies)
        report = (f"click-to-event latency at real time, {len(latencies)} key presses: "
                  f"median {med:.1f} ms, min {min(latencies):.1f} ms, max {max(latencies):.1f} ms "
                  f"(browser pointerdown to the application's read returning)\n")
        with open(os.path.join(args.out, "panel_latency.txt"), "w") as f:
            f.write(report)
        print(report, end="")
        print(f"screenshot: {shot}")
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
