"""The world an end-to-end case runs in: a private X display with a window
manager, a private session bus, the development service and the sanitized
agent, driven through WebKit's WebDriver as a user would drive it.

Only the Python standard library is used. Every process started here is
ended by its own id when the case ends.
"""

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

DEMO_PASSWORD = "tallyweave-demo"
DEMO = "demo@tallyweave.test"
CONSULTANT = "consultant@tallyweave.test"
# Every secret the development service hands out carries this mark.
SECRET_MARK = "tlwdev_"


class Failure(AssertionError):
    pass


class Skip(Exception):
    """The case cannot run here (it says why); run.py reports it skipped."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mounts_under(top):
    """The mount points below `top`, deepest first."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # Spaces and the like come escaped in octal.
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point.startswith(top.rstrip("/") + "/"):
                points.append(point)
    return sorted(points, reverse=True)


def wait_for(what, fn, timeout=30.0, every=0.2):
    """Polls `fn` until it answers something true; that answer is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except Exception as e:  # a poll may fail until the thing exists
            last_error = e
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}"
                          + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(every)


def http(method, url, body=None, timeout=30):
    data = None
    headers = {}
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read().decode()
            return r.status, (json.loads(text) if text.strip() else None)
    except urllib.error.HTTPError as e:
        text = e.read().decode(errors="replace")
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, text


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class WebDriver:
    """A small W3C WebDriver client for WebKitWebDriver."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def _call(self, method, path, body=None, timeout=60):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        status, reply = http(method, url, body, timeout=timeout)
        value = reply.get("value") if isinstance(reply, dict) else reply
        if status != 200:
            if isinstance(value, dict):
                raise WebDriverError(status, value.get("error"), value.get("message"))
            raise WebDriverError(status, "unknown", str(value))
        return value

    def start_session(self):
        self.session = None
        value = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.session = value["sessionId"]

    def end_session(self):
        if self.session is None:
            return
        try:
            self._call("DELETE", "", timeout=10)
        except Exception:
            pass
        self.session = None

    def handles(self):
        return self._call("GET", "/window/handles")

    def switch_to(self, handle):
        self._call("POST", "/window", {"handle": handle})

    def find_all(self, xpath):
        found = self._call("POST", "/elements", {"using": "xpath", "value": xpath})
        return [next(iter(e.values())) for e in found]

    def run(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, element):
        self._call("POST", f"/element/{element}/click", {})

    def type_into(self, element, text):
        self._call("POST", f"/element/{element}/clear", {})
        self._call("POST", f"/element/{element}/value", {"text": text})

    def text_of(self, element):
        return self._call("GET", f"/element/{element}/text")

    def screenshot_png(self):
        return base64.b64decode(self._call("GET", "/screenshot"))


class Agent:
    def __init__(self, proc, stderr_path, inspector_port):
        self.proc = proc
        self.stderr_path = stderr_path
        self.inspector_port = inspector_port

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None


class World:
    def __init__(self, name, agent_path, service_path, shots_dir=None):
        self.name = name
        self.agent_path = agent_path
        self.service_path = service_path
        self.shots_dir = shots_dir
        self.dir = tempfile.mkdtemp(prefix=f"tlw-e2e-{name}-")
        self.procs = []  # every helper process, ended in reverse order
        self.agent = None
        self.driver_proc = None
        self.wd = None
        self.stderr_files = []
        self.launches = 0
        self.env = {}
        self.mounted = None

    # ---- the surroundings ---------------------------------------------------

    def _spawn(self, args, env=None, **kw):
        p = subprocess.Popen(args, env=env if env is not None else self.base_env(),
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ")}
        env.update(self.env)
        return env

    def start(self, policy=None, service_args=()):
        home = os.path.join(self.dir, "home")
        run = os.path.join(self.dir, "run")
        for d in (home, run):
            os.makedirs(d, mode=0o700)
        self.env = {
            "HOME": home, "XDG_RUNTIME_DIR": run,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "NO_COLOR": "1", "NO_AT_BRIDGE": "1",
        }
        # The display announces its number on a pipe once it accepts clients.
        r, w = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        check(address, "the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self._spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        ready = os.path.join(self.dir, "service.ready")
        self.service_log = open(os.path.join(self.dir, "service.log"), "wb")
        self._spawn([self.service_path, "--db", os.path.join(self.dir, "service.db"),
                     "--ready-file", ready, *service_args],
                    stdout=self.service_log, stderr=subprocess.STDOUT)
        wait_for("the development service", lambda: os.path.getsize(ready) > 0
                 if os.path.exists(ready) else False, timeout=120)
        with open(ready) as f:
            self.api = f.readline().strip()
        self.root = self.api.split("/api/")[0] + "/"
        if policy:
            self.control("POST", "policy", policy)
        wait_for("the window manager", lambda: subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.base_env(),
            capture_output=True, text=True).stdout.find("window id") >= 0, timeout=60)

    def small_disk(self, size="64m"):
        """Puts the agent's data directory on a tmpfs of its own, to be
        filled to its last block (mounting needs root: without it the case
        is skipped)."""
        data = os.path.join(self.dir, "data")
        os.makedirs(data, mode=0o700)
        if os.geteuid() != 0:
            raise Skip("mounting a small tmpfs for the data directory needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", data],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Skip(f"cannot mount a tmpfs for the data directory: {r.stderr.strip()}")
        self.mounted = data

    def fill_disk(self):
        """Takes every free block of the small disk with one file."""
        with open(os.path.join(self.mounted, "filler"), "wb", buffering=0) as f:
            for block in (1 << 20, 4096, 1):
                try:
                    while True:
                        f.write(b"x" * block)
                except OSError:
                    pass

    def free_disk(self):
        os.remove(os.path.join(self.mounted, "filler"))

    def control(self, method, path, body=None):
        status, reply = http(method, self.root + "_dev/" + path, body)
        check(200 <= status < 300, f"{method} /_dev/{path}: {status} {reply}")
        return reply

    def records(self):
        return self.control("GET", "records")

    def requests(self):
        return self.control("GET", "requests")

    # ---- the agent ------------------------------------------------------------

    def launch(self, args=(), drive=True):
        """Starts the agent (its own process, its stderr kept); with `drive`
        a WebDriver session is opened on its main window."""
        port = free_port()
        env = self.agent_env()
        env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
        stderr_path = self.output_file()
        err = open(stderr_path, "wb")
        proc = subprocess.Popen([self.agent_path, *args], env=env, stdin=subprocess.DEVNULL,
                                stdout=err, stderr=subprocess.STDOUT)
        err.close()
        self.agent = Agent(proc, stderr_path, port)
        if drive:
            self.drive()
        return self.agent

    def agent_env(self):
        env = self.base_env()
        env.update({"TLW_DATA_DIR": os.path.join(self.dir, "data"),
                    "TLW_API_BASE_URL": self.api,
                    "TLW_LOG": "debug"})
        return env

    def output_file(self):
        """A new file for an agent's output, searched for secrets at the end."""
        self.launches += 1
        path = os.path.join(self.dir, f"agent-{self.launches}.err")
        self.stderr_files.append(path)
        return path

    def drive(self):
        """Opens a WebDriver session on the running agent's main window."""
        if self.driver_proc is None or self.driver_proc.poll() is not None:
            port = free_port()
            log = open(os.path.join(self.dir, f"driver-{self.launches}.log"), "wb")
            self.driver_proc = self._spawn(
                ["WebKitWebDriver", f"--port={port}",
                 f"--target=127.0.0.1:{self.agent.inspector_port}"],
                stdout=log, stderr=subprocess.STDOUT)
            self.wd = WebDriver(port)
            wait_for("WebKitWebDriver", lambda: http("GET", self.wd.base + "/status")[0] == 200,
                     timeout=60)

        def open_session():
            check(self.agent.alive(), "the agent ended:\n" + self.agent_output()[-3000:])
            self.wd.start_session()
            return True
        wait_for("a WebDriver session on the agent", open_session, timeout=120, every=0.5)
        self.main_window()

    def stop_driver(self):
        if self.wd is not None:
            self.wd.end_session()
        if self.driver_proc is not None and self.driver_proc.poll() is None:
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
                self.driver_proc.wait()
        self.driver_proc = None

    def agent_output(self):
        text = ""
        for path in self.stderr_files:
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def kill_agent(self, sig=signal.SIGKILL):
        self.stop_driver()
        if self.agent is not None and self.agent.alive():
            self.agent.proc.send_signal(sig)
            try:
                self.agent.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.agent.proc.kill()
                self.agent.proc.wait()
        return self.agent.proc.returncode

    def wait_agent_exit(self, timeout=120):
        self.stop_driver()
        try:
            return self.agent.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the agent did not end within {timeout} s")

    # ---- the page -------------------------------------------------------------

    def window_for(self, page, timeout=30):
        """Switches WebDriver to the window whose page is `page` (main or
        popup); views exist only while their window is shown."""
        def find():
            for h in self.wd.handles():
                try:
                    self.wd.switch_to(h)
                    url = self.wd.run("return location.href")
                except WebDriverError:
                    continue  # a view that went away meanwhile
                if (page == "popup") == ("popup" in url):
                    return True
            return False
        wait_for(f"the {page} window", find, timeout=timeout, every=0.3)

    def main_window(self):
        self.window_for("main")

    def find(self, xpath, timeout=60, what=None):
        found = wait_for(what or xpath, lambda: self.wd.find_all(xpath), timeout=timeout)
        return found[0]

    def gone(self, xpath, timeout=60, what=None):
        wait_for(what or f"{xpath} to go", lambda: not self.wd.find_all(xpath), timeout=timeout)

    def click(self, xpath, timeout=60, what=None):
        def attempt():
            els = self.wd.find_all(xpath)
            if not els:
                return False
            try:
                self.wd.click(els[0])
            except WebDriverError as e:
                # A click that closes its own window (the popup's answers)
                # is answered with the window gone.
                if e.error != "no such window":
                    raise
            return True
        wait_for(what or f"a click on {xpath}", attempt, timeout=timeout)

    def type_into(self, xpath, text):
        self.wd.type_into(self.find(xpath), text)

    def page_text(self):
        return self.wd.run("return document.body.innerText")

    def shot(self, name):
        """A picture of the whole X screen, as a user would see it."""
        if not self.shots_dir:
            return
        os.makedirs(self.shots_dir, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(self.shots_dir, name + ".png")],
                       env=self.base_env(), check=False, capture_output=True)

    def tray_click(self, label, app_id="com.corvane.tallyweave"):
        """Clicks an item of the tray menu as a desktop panel does: through
        the menu the indicator publishes on the session bus."""
        env = self.base_env()

        def gdbus(path, *call):
            r = subprocess.run(["gdbus", "call", "--session", "--dest", app_id,
                                "--object-path", path, "--method", *call],
                               env=env, capture_output=True, text=True, timeout=20)
            check(r.returncode == 0, f"gdbus {call[0]}: {r.stderr.strip()}")
            return r.stdout
        base = "/org/ayatana/NotificationItem"
        tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", app_id,
                               "--object-path", base], env=env, capture_output=True,
                              text=True, timeout=20).stdout
        items = [n for n in re.findall(r"node (\S+) \{", tree) if not n.startswith("/")]
        check(items, "the tray publishes no menu on the session bus")
        menu = f"{base}/{items[0]}/Menu"
        layout = gdbus(menu, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
        found = re.search(r"\((\d+), \{[^{}]*'label': <'" + re.escape(label) + "'>", layout)
        check(found, f"the tray menu has no item {label!r}: {layout}")
        gdbus(menu, "com.canonical.dbusmenu.Event", found.group(1), "clicked", "<int32 0>",
              str(int(time.time()) & 0x7FFFFFFF))

    def keep_active(self, seconds):
        """A user at work: the pointer moves every two seconds (XTEST input
        resets the X idle time the agent reads)."""
        end = time.monotonic() + seconds
        x = 300
        while time.monotonic() < end:
            x = 300 if x > 340 else x + 7
            self.xdotool("mousemove", str(x), "200")
            time.sleep(min(2.0, max(0.0, end - time.monotonic())))

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.base_env(), check=True,
                              capture_output=True, text=True).stdout

    def window_state(self, window):
        """"Normal", "Iconic" or "Withdrawn", as the window manager sees it."""
        out = subprocess.run(["xprop", "-id", window, "WM_STATE"], env=self.base_env(),
                             capture_output=True, text=True).stdout
        found = re.search(r"window state: (\w+)", out)
        return found.group(1) if found else ""

    # ---- the end --------------------------------------------------------------

    def leaked_secrets(self):
        """Every secret the service issued or took that shows up in the
        agent's logs or its captured output."""
        texts = {}
        logs = os.path.join(self.dir, "data", "logs")
        if os.path.isdir(logs):
            for name in os.listdir(logs):
                with open(os.path.join(logs, name), errors="replace") as f:
                    texts["logs/" + name] = f.read()
        for path in self.stderr_files:
            with open(path, errors="replace") as f:
                texts[os.path.basename(path)] = f.read()
        secrets = [SECRET_MARK, DEMO_PASSWORD]
        auth = os.path.join(self.dir, "data", "auth.json")
        if os.path.exists(auth):
            with open(auth) as f:
                pair = json.load(f)
            secrets += [v for k, v in pair.items() if "token" in k and isinstance(v, str) and v]
        hits = []
        for name, text in texts.items():
            for s in secrets:
                if s and s in text:
                    hits.append(f"{name} holds {s[:10]}…")
        return hits

    def sanitizer_reports(self):
        return re.findall(r".*(?:Sanitizer|runtime error:).*", self.agent_output())

    def close(self, keep=False):
        try:
            self.stop_driver()
            if self.agent is not None and self.agent.alive():
                self.agent.proc.terminate()
                try:
                    self.agent.proc.wait(60)
                except subprocess.TimeoutExpired:
                    self.agent.proc.kill()
                    self.agent.proc.wait()
        finally:
            for p in reversed(self.procs):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            if self.mounted and keep:
                # What the agent left there outlives the mount.
                shutil.copytree(self.mounted, self.mounted + ".kept", dirs_exist_ok=True)
            # The small disk, and the document portal's file system in the
            # runtime directory (the portal may outlive its bus for a while).
            for point in mounts_under(self.dir):
                if (subprocess.run(["umount", "-l", point], capture_output=True).returncode != 0
                        and shutil.which("fusermount3")):
                    subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True)
            if not keep:
                shutil.rmtree(self.dir, ignore_errors=True)
