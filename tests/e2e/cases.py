"""The end-to-end cases, one function per group (see run.py)."""

import calendar
import collections
import json
import os
import re
import signal
import sqlite3
import subprocess
import time
import urllib.request

from world import (CONSULTANT, DEMO, DEMO_PASSWORD, Failure, check, wait_for)

# Short policy intervals keep the cases quick: activity buckets (and with
# them the upload of the interval's screenshot) close every 30 s.
FAST = {"screenshot_interval_sec": 30, "refresh_after_sec": 60}

DESIGN = "Design the new landing page"
AUDIT = "Accessibility audit"
WEEKLY = "Weekly planning meeting"
STANDARD_COMMENT = "System inactivity. The tracker is paused"

X_EMAIL = "//input[@name='email']"
X_PASSWORD = "//input[@name='password']"
X_SIGN_IN = "//button[@type='submit']"
X_SEARCH = "//input[@aria-label='Search tasks']"
X_STOP = "//button[@aria-label='Stop tracking' or @aria-label='Pause tracking']"
X_COMMENT = "//section[@aria-label='Stop comment']"
X_SETTINGS = "//button[@aria-label='Settings']"


def x_start(title):
    return (f"//div[contains(concat(' ', @class, ' '), ' task ')]"
            f"[.//button[contains(@class, 'task-text')][contains(., '{title}')]]"
            f"//button[@aria-label='Start']")


def x_button(text):
    return f"//button[normalize-space(.)='{text}']"


def parse_time(text):
    """Seconds since the epoch of an RFC 3339 UTC time (fractions kept)."""
    text = text.rstrip("Z").replace("+00:00", "")
    whole, _, frac = text.partition(".")
    secs = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return secs + (float("0." + frac) if frac else 0.0)


def once_each(records, kind):
    """No record of a kind was stored twice: not under a repeated request
    (a retried batch) and not under a new one (the same record sent again)."""
    seen = collections.Counter(
        (r["session_id"], json.dumps(r["payload"], sort_keys=True)) for r in records[kind])
    dup = [k for k, n in seen.items() if n > 1]
    check(not dup, f"{kind}: stored more than once: {dup}")


def all_once(records):
    for kind in ("time_logs", "idle_events", "activity_logs", "app_usage", "comments"):
        once_each(records, kind)
    ids = [s["request_id"] for s in records["sessions"]]
    check(len(ids) == len(set(ids)), f"a session was created twice: {ids}")


def of_session(records, kind, session_id):
    return [r for r in records[kind] if r["session_id"] == session_id]


# ---- user steps ---------------------------------------------------------------

def sign_in(world, email, workspace=None, shots=False):
    world.find(X_EMAIL, timeout=120, what="the sign-in view")
    if shots:
        world.shot("01-sign-in")
    world.type_into(X_EMAIL, email)
    world.type_into(X_PASSWORD, DEMO_PASSWORD)
    world.click(X_SIGN_IN)
    if workspace:
        world.find("//ul[@aria-label='Choose workspace']", what="the workspace choice")
        if shots:
            world.shot("02-workspace-choice")
        world.click(f"//button[contains(@class, 'workspace-option')][contains(., '{workspace}')]")
    world.find(X_SETTINGS, timeout=60, what="the tracker view after sign-in")


def start(world, title):
    world.click(x_start(title), what=f"the Start button of {title}")


def tracking(world, title, timeout=60):
    world.find(f"//div[contains(concat(' ', @class, ' '), ' task ') and contains(@class, 'active')]"
               f"[contains(., '{title}')]", timeout=timeout, what=f"{title} being tracked")
    world.find(X_STOP, timeout=timeout, what="the stop button")


def wait_records(world, what, ok, timeout=60):
    """Polls the service's records until `ok(records)` holds."""
    last = {}

    def poll():
        last["r"] = world.records()
        return ok(last["r"])
    try:
        wait_for(what, poll, timeout=timeout, every=1.0)
    except Failure as e:
        raise Failure(f"{e}\nrecords: { {k: len(v) for k, v in last.get('r', {}).items()} }")
    return last["r"]


# ---- (a) sign in, choose a workspace, track, switch with a comment, stop ---------

def sign_in_and_track(world):
    world.start(policy=FAST)
    world.launch()
    sign_in(world, CONSULTANT, workspace="Northwind Studio", shots=bool(world.shots_dir))
    world.shot("03-tracker-idle")
    before_start = time.time()
    start(world, DESIGN)
    tracking(world, DESIGN)
    world.shot("04-tracker-tracking")

    # A switch after more than a minute needs a comment.
    time.sleep(62)
    start(world, AUDIT)
    world.find(X_COMMENT, what="the comment form")
    world.shot("05-comment-form")
    check(not world.wd.find_all(
        "//div[contains(@class, 'active')][contains(., 'Accessibility audit')]"),
        "the switch happened without a comment")
    comment = "Hero section drafted, 'quotes' & <tags> kept"
    world.type_into(X_COMMENT + "//textarea", comment)
    world.click(X_COMMENT + "//button[contains(@class, 'primary')]")
    tracking(world, AUDIT)
    switched = time.time()
    world.gone(X_COMMENT)

    # A short session stops without a comment.
    time.sleep(3)
    world.click(X_STOP)
    world.gone(X_STOP, what="tracking to end")
    check("Please sign in" not in world.page_text(), "signed out after the stop")

    records = wait_records(
        world, "both sessions, their time logs, activity and comments at the service",
        lambda r: len(r["sessions"]) == 2 and all(s["ended_at"] for s in r["sessions"])
        and len(r["comments"]) == 2
        and all(of_session(r, "time_logs", s["id"]) for s in r["sessions"])
        and all(of_session(r, "activity_logs", s["id"]) for s in r["sessions"]))
    all_once(records)
    first, second = sorted(records["sessions"], key=lambda s: parse_time(s["started_at"]))
    for s in (first, second):
        check(s["user"] == CONSULTANT and s["workspace"] == "northwind", f"session owner: {s}")
    check(first["task_id"] != second["task_id"], "both sessions carry the same task")
    check(parse_time(first["ended_at"]) <= parse_time(second["started_at"]) + 1,
          "the second session started before the first ended")
    # More than a minute, as the comment it asked for says; started by the
    # click and ended by the switch.
    tracked = parse_time(first["ended_at"]) - parse_time(first["started_at"])
    check(tracked >= 60, f"first session lasted {tracked:.0f} s")
    check(before_start <= parse_time(first["started_at"]) + 0.001
          and parse_time(first["ended_at"]) <= switched,
          f"first session {first['started_at']} - {first['ended_at']}, the start clicked at "
          f"{before_start:.3f}, the switch seen at {switched:.3f}")

    # The time logs cover each session without gaps or overlaps.
    for s in (first, second):
        logs = sorted((r["payload"] for r in of_session(records, "time_logs", s["id"])),
                      key=lambda p: p["start_ts"])
        check(abs(parse_time(logs[0]["start_ts"]) - parse_time(s["started_at"])) < 1.5,
              f"time logs start at the session start: {logs[0]} vs {s['started_at']}")
        check(abs(parse_time(logs[-1]["end_ts"]) - parse_time(s["ended_at"])) < 1.5,
              f"time logs end at the session end: {logs[-1]} vs {s['ended_at']}")
        for a, b in zip(logs, logs[1:]):
            check(abs(parse_time(a["end_ts"]) - parse_time(b["start_ts"])) < 0.01,
                  f"time logs {a} and {b} do not meet")
        check(all(p.get("task_id") == s["task_id"] for p in logs), "a time log lost its task")

    # Activity: 30 s buckets inside the session, none twice.
    buckets = [r["payload"] for r in of_session(records, "activity_logs", first["id"])]
    check(len(buckets) >= 2, f"a minute of tracking gave {len(buckets)} activity buckets")
    for b in buckets:
        check(parse_time(first["started_at"]) - 1 <= parse_time(b["bucket_start"])
              < parse_time(b["bucket_end"]) <= parse_time(first["ended_at"]) + 1,
              f"activity bucket outside its session: {b}")

    comments = {r["session_id"]: r["payload"]["body"] for r in records["comments"]}
    check(comments.get(first["id"]) == comment, f"switch comment: {comments}")
    check(comments.get(second["id"]) == STANDARD_COMMENT, f"stop comment: {comments}")

    # The summary a person reads shows the same.
    with urllib.request.urlopen(world.root, timeout=10) as r:
        page = r.read().decode()
    check("Design the new landing page" in page and "Accessibility audit" in page,
          "the summary does not show the tracked tasks")

    # Settings, for the record of the screens.
    world.click("//button[@aria-label='Settings']")
    world.find("//*[contains(@class, 'modal')]//*[contains(., 'Settings')]", what="settings")
    world.shot("06-settings")


# ---- (b) the service away for a while, a lost answer, a refused refresh ----------

SESSION_EXPIRED = "Your session has expired. Please sign in again."


def sync_now(world):
    """Opens the settings, syncs, closes them; answers what they said was
    waiting before the sync."""
    world.click("//button[@aria-label='Settings']")
    waiting = world.find("//*[contains(., 'waiting to upload')][not(*)]", what="the queue count")
    text = world.wd.text_of(waiting)
    world.click(x_button("Sync now"))
    world.click("//*[contains(@class, 'modal')]//button[normalize-space(.)='Close']"
                " | //button[@aria-label='Close']", what="closing the settings")
    return text


def service_outage(world):
    world.start(policy=FAST)
    world.launch()
    sign_in(world, DEMO)
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    wait_records(world, "the session at the service", lambda r: len(r["sessions"]) == 1)

    # The service answers nothing but errors; the user goes on working.
    down = world.control("POST", "faults", {"action": "fail", "status": 503})["id"]
    time.sleep(32)  # past an activity boundary, so a bucket is queued as well
    # Stopped from the tray menu (short sessions need no comment).
    asked = max(r["seq"] for r in world.requests())
    world.tray_click("Stop tracking")
    world.gone(X_STOP, what="tracking to end")
    # The stop wakes an upload, which the service refuses.
    wait_for("the agent trying while the service is down",
             lambda: any(r["fault"] and r["seq"] > asked for r in world.requests()), timeout=120)
    held = world.records()
    check(not held["time_logs"] and not held["comments"] and not held["sessions"][0]["ended_at"],
          "records reached the service while it was down")

    # Back, but the first answer to a time-log batch is lost after storing:
    # the retry must be answered as before and stored once.
    world.control("DELETE", f"faults/{down}")
    world.control("POST", "faults", {"action": "drop", "path": "tracker/time-logs",
                                      "after_store": True, "times": 1})
    waiting = sync_now(world)
    check(re.match(r"Offline\W+[1-9]\d* waiting to upload", waiting), f"while down the settings said {waiting!r}")
    wait_records(
        world, "the queued records after the outage",
        lambda r: r["sessions"][0]["ended_at"] and r["time_logs"] and r["comments"]
        and r["activity_logs"], timeout=240)

    # The batch whose answer was lost goes again under its request id.
    def retried():
        sent = [r for r in world.requests()
                if r["path"].endswith("tracker/time-logs") and r.get("request_id")]
        return any(n >= 2 for n in collections.Counter(r["request_id"] for r in sent).values())
    wait_for("the lost answer retried with its request id", retried, timeout=240, every=1.0)
    records = world.records()
    all_once(records)
    check(len(records["comments"]) == 1, f"comments: {records['comments']}")

    # The service refuses the refresh: the sign-in is lost and the sign-in
    # view says why.
    world.control("POST", "tokens/revoke")
    # The user refreshes the task list; an upload or a policy fetch of the
    # agent's own may meet the refusal first, and the sign-in view is then
    # there before the button can be clicked.
    def refreshed_or_signed_out():
        if world.wd.find_all(X_EMAIL):
            return True
        buttons = world.wd.find_all("//button[@aria-label='Refresh tasks']")
        if buttons:
            world.wd.click(buttons[0])
        return bool(buttons)
    wait_for("a click on Refresh tasks, or the sign-in view", refreshed_or_signed_out, timeout=60)
    world.find(X_EMAIL, timeout=90, what="the sign-in view after the refused refresh")
    wait_for("the expiry message", lambda: SESSION_EXPIRED in world.page_text(), timeout=60)
    world.shot("08-session-expired")
    check(not os.path.exists(os.path.join(world.dir, "data", "auth.json")),
          "the refused sign-in is still stored")


# ---- (c) kill -9 mid-session, restart ------------------------------------------

def stored_marks(world):
    """The agent's last saved tick and last activity (its user's own copies,
    as recovery reads them), as seconds since the epoch; None where absent.
    Read without writing: the agent may be running, or killed mid-write."""
    db = os.path.join(world.dir, "data", "tallyweave.db")
    conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
    try:
        rows = dict(conn.execute("SELECT substr(key, 1, instr(key, ':') - 1), value FROM kv "
                                 "WHERE key LIKE 'tracker.last_tick:%' "
                                 "OR key LIKE 'tracker.last_active:%'").fetchall())
    finally:
        conn.close()
    return tuple(parse_time(rows[k]) if k in rows else None
                 for k in ("tracker.last_tick", "tracker.last_active"))


def crash_recovery(world):
    world.start(policy=FAST)
    world.launch()
    sign_in(world, DEMO)
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    records = wait_records(world, "the session at the service", lambda r: len(r["sessions"]) == 1)
    started = parse_time(records["sessions"][0]["started_at"])

    # A user at work until the agent has saved both marks (the last tick and
    # the last input) at least once into the session: a crash-left session
    # is closed at the earlier of the two.
    def saved_in_session():
        world.keep_active(2)
        return all(m is not None and m > started for m in stored_marks(world))
    wait_for("the marks saved during the session", saved_in_session, timeout=180, every=0)
    killed_at = time.time()
    world.kill_agent(signal.SIGKILL)
    before = world.records()
    check(not before["sessions"][0]["ended_at"], "the killed session ended by itself")
    last_tick, last_active = stored_marks(world)

    world.launch()
    world.find(X_SEARCH, timeout=120, what="the tracker view, still signed in")
    check(not world.wd.find_all(X_STOP), "the restarted agent shows the old session running")
    records = wait_records(world, "the crash-left session closed at the service",
                           lambda r: r["sessions"][0]["ended_at"] and r["comments"],
                           timeout=120)
    s = records["sessions"][0]
    ended = parse_time(s["ended_at"])
    # Closed where the killed agent's saved marks say, which it wrote
    # during the session and before it was killed (sent to the millisecond).
    mark = min(last_tick, last_active)
    check(abs(ended - mark) < 0.002,
          f"the session ended at {s['ended_at']}; the saved marks: tick {last_tick}, "
          f"activity {last_active}")
    check(started < ended <= killed_at,
          f"the session ended at {s['ended_at']}, started {started}, killed at {killed_at:.3f}")
    logs = sorted((r["payload"] for r in of_session(records, "time_logs", s["id"])),
                  key=lambda p: p["start_ts"])
    check(logs and abs(parse_time(logs[-1]["end_ts"]) - ended) < 1.5,
          f"the time logs do not end with the session: {logs}")
    check(logs and abs(parse_time(logs[0]["start_ts"]) - started) < 1.5,
          f"the time logs lost the tracked time: {logs}")
    check([c["payload"]["body"] for c in records["comments"]] == [STANDARD_COMMENT],
          f"closing comment: {records['comments']}")
    check(len(records["sessions"]) == 1, "the restart opened a session of its own")
    all_once(records)
    stops = [r for r in world.requests() if r["path"].endswith(":stop") and r["status"] == 200]
    check(len(stops) == 1, f"the stop was sent {len(stops)} times")


# ---- (d) always-on: tracking by itself, screenshots, the disclosure ---------------

def always_on(world):
    world.start(policy=FAST, service_args=("--policy", "always-on"))
    world.launch()
    sign_in(world, DEMO)
    world.find("//div[contains(@class, 'banner')][contains(., 'records work time automatically')]",
               what="the disclosure banner")
    world.find("//*[contains(@class, 'status-dot')][normalize-space(.)='Tracking automatically']",
               what="tracking that started by itself")
    world.find(x_button("Pause tracking"), what="the pause button")
    check(not world.wd.find_all(X_SEARCH), "the task list is open without being asked for")
    world.shot("09-always-on")
    # The screenshot taken at the start goes out when its 30-s interval
    # closes; the user then syncs rather than wait for the next upload.
    world.keep_active(35)
    sync_now(world)
    records = wait_records(world, "the background session and its first screenshot",
                           lambda r: r["sessions"] and r["screenshots"], timeout=60)
    s = records["sessions"][0]
    check(s["task_id"] is None and not s["ended_at"], f"background session: {s}")
    shot = records["screenshots"][0]
    check(shot["session_id"] == s["id"], "the screenshot belongs to another session")
    with urllib.request.urlopen(shot["url"], timeout=10) as r:
        jpeg = r.read()
    check(jpeg[:3] == b"\xff\xd8\xff" and jpeg[-2:] == b"\xff\xd9" and len(jpeg) > 1000,
          f"the screenshot is not a JPEG ({len(jpeg)} bytes)")
    posts = [r for r in world.requests() if r["path"].endswith("tracker/screenshots")]
    check(posts and all(r["status"] in (200, 201) for r in posts[:1]),
          f"screenshot uploads: {posts}")
    # The banner goes once acknowledged, and stays gone after a restart.
    world.click(x_button("Got it"))
    world.gone("//div[contains(@class, 'banner')][contains(., 'records work time automatically')]")
    # A task attaches to the running session without a comment; stopping
    # it leaves the session running.
    world.click("//button[contains(., 'Log time to a task')]")
    start(world, WEEKLY)
    world.find(f"//*[contains(@class, 'auto-task')][contains(., '{WEEKLY}')]",
               what="the attached task")
    check(not world.wd.find_all(X_COMMENT), "always-on asked for a comment")
    world.click(x_button("Stop task"))
    world.find(x_button("Pause tracking"), what="the background session going on")
    records = world.records()
    check(len(records["sessions"]) == 1 and not records["sessions"][0]["ended_at"],
          f"attaching and detaching a task touched the session: {records['sessions']}")
    all_once(records)

    # Minimised, the window comes back with a second launch, which hands
    # over to the running agent and ends.
    first = world.agent
    window = world.xdotool("search", "--onlyvisible", "--name", "^Tallyweave$").split()[0]
    world.xdotool("windowminimize", "--sync", window)
    # The window manager may set the state a moment after the window unmaps.
    wait_for("the window minimised", lambda: world.window_state(window) == "Iconic", timeout=60)
    with open(world.output_file(), "wb") as out:
        second = subprocess.run([world.agent_path], env=world.agent_env(), stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
    check(second.returncode == 0, f"the second launch ended with {second.returncode}")
    check(first.alive(), "the running agent ended on the second launch")
    wait_for("the window shown again", lambda: world.window_state(window) == "Normal", timeout=60)
    world.main_window()
    world.find(x_button("Pause tracking"), what="tracking going on after the second launch")


# ---- (e) idle stop from the X idle time, the popup and its answer -----------------

def idle_popup(world):
    world.start(policy=dict(FAST, idle_threshold_sec=30))
    world.launch()
    sign_in(world, DEMO)
    world.xdotool("mousemove", "400", "300")
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    started = time.time()
    # Hands off: no input for the idle threshold. The popup comes.
    world.window_for("popup", timeout=90)
    world.find("//*[contains(@class, 'popup')][contains(., 'Idle System Detected')]",
               timeout=60, what="the idle notice")
    check(time.time() - started >= 25, "the idle stop came before the threshold")
    world.shot("07-popup")
    world.click(x_button("Resume"))
    world.main_window()
    world.gone(X_STOP, what="the idle-stopped session to show stopped")
    # The popup closed with the answer.
    wait_for("the popup to close", lambda: all(
        "popup" not in handle_url(world, h) for h in world.wd.handles()), timeout=60)
    world.main_window()
    records = wait_records(world, "the idle stop at the service",
                           lambda r: r["sessions"] and r["sessions"][0]["ended_at"]
                           and r["idle_events"] and r["comments"])
    all_once(records)
    idle = records["idle_events"][0]["payload"]
    check(idle["reason"] == "idle", f"idle event: {idle}")
    s = records["sessions"][0]
    check(abs(parse_time(idle["ended_at"]) - parse_time(s["ended_at"])) < 1.5,
          "the idle period does not end with the session")
    check(parse_time(idle["started_at"]) <= parse_time(s["ended_at"]) - 25,
          f"the idle period is too short: {idle}")


def handle_url(world, handle):
    try:
        world.wd.switch_to(handle)
        return world.wd.run("return location.href")
    except Exception:
        return ""


# ---- (f) quit from the tray with the comment rule ----------------------------------

def quit_from_tray(world):
    # No relaunch after the quit: it would start the agent again later.
    world.start(policy=dict(FAST, policies={"relaunch_after_quit_minutes": 0}))
    world.launch()
    sign_in(world, DEMO)
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    world.keep_active(62)

    # Quit from the tray: a session of more than a minute asks for a comment.
    world.tray_click("Quit")
    world.find(X_COMMENT, what="the comment form of the quit")
    check(world.agent.alive(), "the agent quit without the comment")
    world.shot("10-quit-comment")
    comment = "Planning notes written up"
    world.type_into(X_COMMENT + "//textarea", comment)
    button = world.find(X_COMMENT + "//button[contains(@class, 'primary')]")
    try:
        world.wd.click(button)
    except Exception:
        pass  # the agent may be gone before WebDriver answers
    # How soon the process is gone after the quit is the machine's affair
    # (see signal_close).
    check(world.wait_agent_exit(120) == 0, "the agent did not quit cleanly")
    # Everything went out before the agent ended.
    records = world.records()
    s = records["sessions"][0]
    check(s["ended_at"], "the quit did not close the session at the service")
    check([c["payload"]["body"] for c in records["comments"]] == [comment],
          f"quit comment: {records['comments']}")
    check(of_session(records, "time_logs", s["id"]), "the quit sent no time log")
    all_once(records)

    # Started again: still signed in, nothing tracked, nothing new sent.
    world.launch()
    world.find(X_SETTINGS, timeout=120, what="the tracker view after starting again")
    check(not world.wd.find_all(X_STOP), "the agent tracks after starting again")
    check(len(world.records()["sessions"]) == 1, "starting again opened a session")



# ---- (g) logout: SIGTERM closes the running session --------------------------------

def signal_close(world):
    # A relaunch after a quit would start the agent again later; a signal
    # must not arrange one.
    world.start(policy=dict(FAST, policies={"relaunch_after_quit_minutes": 1}))
    world.launch()
    sign_in(world, DEMO)
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    wait_records(world, "the session at the service", lambda r: len(r["sessions"]) == 1)
    world.keep_active(5)
    before = world.records()
    check(not before["sessions"][0]["ended_at"] and not before["time_logs"],
          f"the session ended before the signal: {before['sessions']}")

    # The session manager at logout. How soon the process is gone after the
    # close is the machine's affair (a sanitized WebKit process on a busy one
    # takes well over ten seconds); one that does not end is killed after
    # kill_agent's patience, and then did not end with 0.
    code = world.kill_agent(signal.SIGTERM)
    check(code == 0, f"the agent ended with {code} on SIGTERM")
    records = world.records()
    s = records["sessions"][0]
    check(s["ended_at"], "the session is still open at the service after SIGTERM")
    check(of_session(records, "time_logs", s["id"]), "no time log reached the service")
    all_once(records)
    out = world.agent_output()
    check("[App] event=signal_quit signal=15" in out, "the agent did not log the close")
    check("exit_without_waiting" not in out, "a thread held the agent's end past its grace time")
    check("relaunch_scheduled" not in out, "a signal arranged a relaunch")

    # Started again: still signed in, nothing tracked, nothing sent twice.
    world.launch()
    world.find(X_SETTINGS, timeout=120, what="the tracker view after starting again")
    check(not world.wd.find_all(X_STOP), "the agent tracks after starting again")
    check(len(world.records()["sessions"]) == 1, "starting again opened a session")


# ---- (h) a full disk and no service: what waits in memory waits to upload ----------

X_WAITING = "//*[contains(., 'waiting to upload')][not(*)]"
X_CLOSE_SETTINGS = ("//*[contains(@class, 'modal')]//button[normalize-space(.)='Close']"
                    " | //button[@aria-label='Close']")


def waiting_shown(world):
    """Opens the settings and answers the number they say waits to upload
    (with the whole line), leaving them open."""
    world.click(X_SETTINGS)
    line = world.wd.text_of(world.find(X_WAITING, what="the queue count"))
    found = re.match(r"(Offline - )?(\d+) waiting to upload", line)
    check(found, f"the settings say {line!r}")
    return int(found.group(2)), line


def taken_by_service(world):
    """What the service took, counted as what waits to upload: each call
    that gave it a session's start or end, and each record."""
    calls = [r for r in world.requests() if r["method"] == "POST" and r["status"] in (200, 201)
             and (r["path"].endswith("tracker/sessions") or r["path"].endswith(":stop"))]
    records = world.records()
    kinds = ("time_logs", "idle_events", "activity_logs", "app_usage", "comments", "screenshots")
    return len(calls) + sum(len(records[k]) for k in kinds)


def full_disk_waiting(world):
    world.start(policy=FAST)
    world.small_disk()
    world.launch()
    sign_in(world, DEMO)
    # The service stops answering, then the disk fills: the session that
    # starts now waits in memory whole, its start included.
    world.control("POST", "faults", {"action": "drop"})
    world.fill_disk()
    start(world, WEEKLY)
    tracking(world, WEEKLY)
    started = time.monotonic()
    world.find("//*[contains(., 'the disk is full')]", what="the save failure in the tracker view")

    # Past an activity boundary: the session, and its first interval, wait.
    world.keep_active(35)
    early, line = waiting_shown(world)
    check(early >= 1, f"while a whole session waits the settings say {line!r}")
    world.click(X_CLOSE_SETTINGS, what="closing the settings")

    # Stopped after more than a minute (with a comment): nothing more is
    # made, and what the settings count now is what the service will take.
    world.keep_active(max(0, 62 - (time.monotonic() - started)))
    world.click(X_STOP)
    world.find(X_COMMENT, what="the comment form")
    world.type_into(X_COMMENT + "//textarea", "Written on a full disk")
    world.click(X_COMMENT + "//button[contains(@class, 'primary')]")
    world.gone(X_STOP, what="tracking to end")
    shown, line = waiting_shown(world)
    check(shown > early, f"after the stop the settings say {line!r}, before it {early}")
    world.click(X_CLOSE_SETTINGS, what="closing the settings")
    check(taken_by_service(world) == 0, "something reached the service while it was down")

    # Room on the disk again, then the service: everything goes, once.
    world.free_disk()
    wait_for("the records written", lambda: "[Store] event=write_recovered" in world.agent_output(),
             timeout=120)
    world.control("DELETE", "faults")
    world.click(X_SETTINGS)
    world.click(x_button("Sync now"))
    world.find("//*[normalize-space(.)='0 waiting to upload']", timeout=180,
               what="the settings following the upload to its end")
    records = world.records()
    all_once(records)
    s = records["sessions"][0]
    check(len(records["sessions"]) == 1 and s["ended_at"], f"sessions: {records['sessions']}")
    check([c["payload"]["body"] for c in records["comments"]] == ["Written on a full disk"],
          f"comments: {records['comments']}")
    taken = taken_by_service(world)
    check(taken == shown, f"the settings said {shown} waiting to upload; the service took {taken}")


GROUPS = collections.OrderedDict([
    ("sign_in_and_track", sign_in_and_track),
    ("service_outage", service_outage),
    ("crash_recovery", crash_recovery),
    ("always_on", always_on),
    ("idle_popup", idle_popup),
    ("quit_from_tray", quit_from_tray),
    ("signal_close", signal_close),
    ("full_disk_waiting", full_disk_waiting),
])
