"""A Batch job attempt's container, run as a local process for the loopback
Batch stand-in (testing/batch_scheduler.py starts and stops it).

The "image" is this machine: the command runs with the attempt's
environment, in a directory of its own (cwd and HOME; TMPDIR beside), in a
process group of its own, stdin closed, stdout and stderr merged into one
stream as the awslogs driver merges them. Each line becomes one log event
(lines over 16 KiB are split, as Docker's log driver splits them); a last
line without a newline is one event too.

For a python image (public.ecr.aws/docker/library/python:X.Y[-slim...]) the
PATH starts with a shims directory where python, python3, pythonX.Y, pip,
pip3 and pipX.Y are testing/remote/shim: python runs this machine's
/usr/bin/python3 (whatever X.Y the tag names), and "pip install NAME==V"
succeeds only for pins in testing/remote/pypi-index (installing nothing),
failing as pip fails otherwise. The shims log their calls to shim.log in the
attempt's directory.

Nothing is isolated: an absolute path in the command is this machine's.
"""

import os
import re
import signal
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = os.path.join(HERE, "remote", "shim")
PYTHON_IMAGE_RE = re.compile(
    r"^public\.ecr\.aws/docker/library/python:(3\.(\d+))(\.\d+)?"
    r"(-(slim|bookworm|bullseye|slim-bookworm|slim-bullseye))?$")
KNOWN_MINORS = range(8, 14)  # 3.8 .. 3.13 are published
LOG_LINE_LIMIT = 16 * 1024
BASE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def python_version(image):
    """"3.12" for a python image tag that exists, else None."""
    m = PYTHON_IMAGE_RE.match(image or "")
    if not m or int(m.group(2)) not in KNOWN_MINORS:
        return None
    return m.group(1)


def _shims(directory, version):
    os.makedirs(directory, exist_ok=True)
    for name in ("python", "python3", "python" + version, "pip", "pip3",
                 "pip" + version):
        link = os.path.join(directory, name)
        if not os.path.lexists(link):
            os.symlink(SHIM, link)


def _split(line):
    data = line.rstrip(b"\n")
    if not data:
        return [""]
    return [data[i:i + LOG_LINE_LIMIT].decode("utf-8", "replace")
            for i in range(0, len(data), LOG_LINE_LIMIT)]


class Container:
    """One attempt's process. `on_output(lines)` receives each line as it
    comes; `on_exit(code)` once, with the exit status (128+N for signal N,
    as a container runtime reports it). start() raises OSError when the
    command cannot be started (not found, not executable)."""

    def __init__(self, directory, image, command, environment, on_output,
                 on_exit):
        self.directory = directory
        self.image = image
        self.command = command
        self.environment = environment
        self.on_output = on_output
        self.on_exit = on_exit
        self.proc = None
        self._killer = None
        self._grace = None  # set once a stop is asked for
        self._lock = threading.Lock()

    def start(self):
        home = os.path.join(self.directory, "root")
        tmp = os.path.join(self.directory, "tmp")
        for path in (home, tmp):
            os.makedirs(path, exist_ok=True)
        env = {"PATH": BASE_PATH, "HOME": home, "TMPDIR": tmp,
               "LANG": "C.UTF-8", "HOSTNAME": "ip-10-0-0-1.ec2.internal"}
        version = python_version(self.image)
        if version is not None:
            shims = os.path.join(self.directory, "shims")
            _shims(shims, version)
            env["PATH"] = shims + ":" + BASE_PATH
            env["PYTHON_VERSION"] = version + ".0"
            env["TAVRIN_SHIM_LOG"] = os.path.join(self.directory, "shim.log")
        env.update(self.environment)
        self.proc = subprocess.Popen(
            self.command, cwd=home, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        threading.Thread(target=self._pump, daemon=True).start()
        with self._lock:
            grace = self._grace
        if grace is not None:  # stopped before it started
            self._signal(grace)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def _pump(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.on_output(_split(line))
        self.proc.stdout.close()
        code = self.proc.wait()
        with self._lock:
            if self._killer is not None:
                self._killer.cancel()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # leftovers of the group
        except OSError:
            pass
        self.on_exit(128 - code if code < 0 else code)

    def stop(self, grace):
        """SIGTERM to the group now (or as soon as it has started), SIGKILL
        after `grace` seconds if it has not ended, as ECS stops a task. Only
        the first call counts."""
        with self._lock:
            if self._grace is not None:
                return
            self._grace = grace
            started = self.proc is not None
        if started:
            self._signal(grace)

    def _signal(self, grace):
        if self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except OSError:
            return
        with self._lock:
            self._killer = threading.Timer(grace, self._kill)
            self._killer.daemon = True
            self._killer.start()

    def _kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
