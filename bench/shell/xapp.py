"""The real application under a virtual X display, for the shell's benchmarks: the screen read back, input sent
through the XTEST extension as a user's keys and clicks would come, and the process tree's memory and CPU.
Not a test."""

import ctypes
import os
import signal
import subprocess
import zlib
from pathlib import Path

WIDTH, HEIGHT = 1080, 720


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads pixels from the X server (depth 24, 32 bits per pixel, BGRX) and sends input through XTEST. With no
    window manager the main window lies at the screen's origin, so page coordinates are screen coordinates."""

    def __init__(self, display: str):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.xtest = None

    def pixels(self, x: int, y: int, width: int, height: int) -> bytes:
        image = self.x.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * height)
        self.x.XFree(image.contents.data)
        self.x.XFree(image)
        return data

    def row(self, y: int):
        data = self.pixels(0, y, WIDTH, 1)
        return [(data[i + 2], data[i + 1], data[i]) for i in range(0, WIDTH * 4, 4)]

    def save_png(self, path: Path, width: int = WIDTH, height: int = HEIGHT):
        data = self.pixels(0, 0, width, height)
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
        path.write_bytes(png_bytes(width, height, bytes(rgb)))

    def _test(self):
        if self.xtest is None:
            self.xtest = ctypes.CDLL("libXtst.so.6")
            for name in ("XTestFakeKeyEvent", "XTestFakeButtonEvent"):
                getattr(self.xtest, name).argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                        ctypes.c_ulong]
        return self.xtest

    def move(self, x: float, y: float):
        self._test().XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.x.XFlush(self.display)

    def click(self, x: float, y: float):
        """Moves the pointer to (x, y) and clicks the first button there."""
        test = self._test()
        test.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        test.XTestFakeButtonEvent(self.display, 1, 1, 0)
        test.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)

    def key(self, name: str):
        """Presses and releases the key of an X keysym name ("s", "BackSpace", "End")."""
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError(f"no key for {name}")
        test = self._test()
        test.XTestFakeKeyEvent(self.display, code, 1, 0)
        test.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XFlush(self.display)


def png_bytes(width: int, height: int, rgb: bytes) -> bytes:
    """An RGB image of 8 bits a channel as PNG."""
    line = width * 3
    rows = b"".join(b"\0" + rgb[y * line:(y + 1) * line] for y in range(height))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")

    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")


def start_xvfb():
    """An Xvfb screen of its own: (process, display name)."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return xvfb, ":" + xvfb.stdout.readline().strip()


def make_home(home: Path):
    for sub in ("data", "state", "config", "cache", "run"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    os.chmod(home / "run", 0o700)


def app_environment(home: Path, display: str, script: Path, extra: dict) -> dict:
    return {
        "HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_STATE_HOME": str(home / "state"),
        "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(home / "run"), "DISPLAY": display, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "CORVANE_TEST_SCRIPT": str(script),
        **extra,
    }


def launch(build: Path, env: dict, cores: int, bus: bool) -> subprocess.Popen:
    """`corvane-gui-test` (the application with its test hooks), on the first `cores` cores when given, with a
    session bus of its own when `bus`; standard output and error come back as text lines."""
    command = [str(build / "bin" / "corvane-gui-test")]
    if bus:
        command = ["dbus-run-session", "--"] + command
    if cores:
        command = ["taskset", "-c", f"0-{cores - 1}"] + command
    # A group of its own, so ending it ends the bus runner's child too.
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)


def end_app(app: subprocess.Popen):
    def signal_group(sig: int):
        try:
            os.killpg(app.pid, sig)
        except ProcessLookupError:
            pass

    signal_group(signal.SIGTERM)
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        signal_group(signal.SIGKILL)
        app.wait()


def tree(pid: int) -> list[int]:
    """A process and all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry.name))
            except OSError:
                pass
    out = [pid]
    for current in out:
        out.extend(children.get(current, []))
    return out


def status_kib(pid: int, field: str) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_rss_kib(pid: int) -> int:
    """Resident memory of a process and all its descendants, in KiB."""
    return sum(status_kib(p, "VmRSS") for p in tree(pid))


def cpu_ticks(pid: int) -> int:
    """User and system time of one process, in clock ticks (100 a second)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def program_of(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""
