#!/usr/bin/env python3
"""Popup benchmark on a real X display: wexlo-bar under Xvfb with trayer as the tray.

1. Click to first frame: time from the xdotool click on the tray icon to the popup's first frame
   on screen (the "[rightclick] popover: shown" line, written after the first frame is swapped).
   xdotool's own start-up is inside the figure, so it is an upper bound.
2. CPU of an open popup with diagnostics expanded: the process's CPU over a window with the popup
   open and live counters, minus the same window with the popup closed (both routes run in both).

Usage: Benchmarks/App/popup_open.py [ROUNDS] [SECONDS]   (from the repository root, release tree built)
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
bar = os.path.join(root, "build/release/Sources/wexlo-bar/wexlo-bar")
if not os.access(bar, os.X_OK):
    sys.exit("build the release tree first")

work = tempfile.mkdtemp(prefix="wexlo-popup-bench-")
children = []
def spawn(args, env, **kw):
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, **kw)
    children.append(p)
    return p
def cleanup():
    for p in reversed(children):
        if p.poll() is None:
            p.terminate()
            try: p.wait(5)
            except subprocess.TimeoutExpired: p.kill()
    shutil.rmtree(work, ignore_errors=True)

try:
    display = next(f":{n}" for n in range(150, 250)
                   if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
    base = {"PATH": "/usr/bin:/bin", "DISPLAY": display}
    spawn(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], base, stderr=subprocess.DEVNULL)
    for _ in range(150):
        if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"): break
        time.sleep(0.1)
    spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
           "--SetDockType", "true"], base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)

    prefix = os.path.join(work, "prefix")
    os.makedirs(os.path.join(prefix, "bin")); os.makedirs(os.path.join(prefix, "share/wexlo"))
    shutil.copy(bar, os.path.join(prefix, "bin"))
    shutil.copy(os.path.join(root, "Tests/fixtures/korvel/dfn3_small.tar.gz"),
                os.path.join(prefix, "share/wexlo/DeepFilterNet3_onnx.tar.gz"))
    scene = os.path.join(work, "scene.json")
    with open(scene, "w") as f:
        f.write('{"clocking":"realtime","driver":{"installed":true,"visible":false},"devices":['
                '{"uid":"desk-mic","name":"Desk Mic","inputChannels":1,"sampleRate":48000,'
                '"source":{"type":"noise"}},'
                '{"uid":"phones","name":"Headphones","outputChannels":2,"sampleRate":48000,'
                '"sink":{"type":"memory"}}],"defaultInput":"desk-mic","defaultOutput":"phones"}')
    env = dict(base, XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_RUNTIME_DIR=work,
               WEXLO_AUDIO_BACKEND="simulated", WEXLO_SIMULATED_SCENE=scene, WEXLO_DEBUG_RIGHTCLICK="1",
               WEXLO_SIMULATED_PLUGIN_DIR=os.path.join(work, "HAL"))
    app = spawn([os.path.join(prefix, "bin/wexlo-bar")], env, stderr=subprocess.PIPE, text=True)

    shown = []
    cond = threading.Condition()
    def reader():
        for line in app.stderr:
            if "[rightclick] popover: shown" in line:
                with cond:
                    shown.append(time.monotonic()); cond.notify_all()
    threading.Thread(target=reader, daemon=True).start()

    def xdo(*args):
        subprocess.run(["xdotool", *args], env=base, check=False, capture_output=True)
    def click_icon():
        xdo("mousemove", "1268", "12", "click", "1")
    def wait_shown(count, timeout):
        with cond:
            return cond.wait_for(lambda: len(shown) >= count, timeout)

    time.sleep(3)  # launch and docking
    # Dock check: keep clicking until one popup has opened, then close it.
    for _ in range(20):
        click_icon()
        if wait_shown(1, 2): break
    else:
        sys.exit("the popup never opened")
    click_icon(); time.sleep(0.5)

    latencies = []
    for i in range(rounds):
        before = len(shown)
        start = time.monotonic()
        click_icon()
        if not wait_shown(before + 1, 5):
            sys.exit(f"round {i}: no first frame")
        latencies.append((shown[-1] - start) * 1000)
        time.sleep(0.3)
        click_icon()  # close
        time.sleep(0.4)
    latencies.sort()
    print(f"click to first frame over {rounds} rounds: median {statistics.median(latencies):.1f} ms, "
          f"p90 {latencies[int(0.9 * (len(latencies) - 1))]:.1f} ms, max {latencies[-1]:.1f} ms")

    hz = os.sysconf("SC_CLK_TCK")
    def cpu():
        with open(f"/proc/{app.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / hz
    def share(window):
        a = cpu(); time.sleep(window); return (cpu() - a) / window * 100
    closed = share(seconds)
    before = len(shown)
    click_icon(); wait_shown(before + 1, 5)
    geometry = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Wexlo$", "getwindowgeometry",
                               "--shell"], env=base, capture_output=True, text=True).stdout
    g = dict(l.split("=") for l in geometry.split() if "=" in l)
    # The diagnostics header is the popup's last row.
    xdo("mousemove", str(int(g["X"]) + 60), str(int(g["Y"]) + int(g["HEIGHT"]) - 22), "click", "1")
    time.sleep(1)
    opened = share(seconds)
    print(f"CPU with both routes running: popup closed {closed:.2f}% of one core, popup open with diagnostics "
          f"expanded {opened:.2f}%, the popup's share {opened - closed:+.2f}%")
    subprocess.run(["import", "-window", "root", os.path.join(root, "build/release/popup_bench_diagnostics.png")],
                   env=base, check=False)
    app.send_signal(signal.SIGTERM); app.wait(10)
finally:
    cleanup()
