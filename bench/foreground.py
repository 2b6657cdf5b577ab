"""The product executable as the foreground service (--service=run) under Wine, in a
folder of its own with its own config.json; shared by the benchmarks that run it."""

import json
import os
import shutil
import signal
import subprocess
import time


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def figure(name, value, goal="", verdict="info"):
    print("FIGURE\t%s\t%s\t%s\t%s" % (name, value, goal, verdict), flush=True)


class Service:
    """Copies exe into home, writes config.json with key and folders (made here), starts
    it through wine_run and waits until its last worker has started."""

    def __init__(self, wine_run, exe, home, key, folders, who, stop_timeout=60):
        self.home = home
        self.stop_timeout = stop_timeout
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        for d in folders:
            os.makedirs(d)
        self.exe = os.path.join(home, "KorrindaleFileWatcher.exe")
        shutil.copy(exe, self.exe)
        with open(os.path.join(home, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"api_key": key, "watch_folders": [winpath(d) for d in folders]}, f)
        self.log = os.path.join(home, "kdwatcher.log")
        self.out = open(os.path.join(home, "out.txt"), "wb")
        self.proc = subprocess.Popen([wine_run, self.exe, "--service=run"], cwd=home,
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while "watcher: worker 3 started" not in self.log_text():
            if self.proc.poll() is not None or time.time() > deadline:
                raise SystemExit("%s: the service did not start:\n%s" % (who, self.log_text()))
            time.sleep(0.05)
        # The watcher's periodic tick is counted from here (within the start-up's few
        # milliseconds).
        self.run_started = time.time()
        self.pid = self.proc.pid

    def log_text(self):
        return read_text(self.log)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
