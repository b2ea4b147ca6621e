#!/usr/bin/env python3
"""Popup benchmark on a real X display: wexlo-bar under Xvfb with trayer as the tray.

1. Click to first frame: time from the xdotool click on the tray icon to the popup's first frame
   on screen (the "[rightclick] popover: shown" line, written after the first frame is swapped).
   xdotool's own start-up is inside the figure, so it is an upper bound.
2. CPU of an open popup with diagnostics expanded: the process's CPU over a window with the popup
   open and live counters, minus the same window with the popup closed (both routes run in both).
3. The level meters' share: the same closed and open windows in sessions with the meters
   (the default) and without them (WEXLO_NO_LEVEL_METERS=1), alternating in one run.

   With SOURCE "speech" the stand-in microphone loops the demo clip (speech under noise, so the
   meters move) instead of steady noise.

Each window also measures the GUI thread alone (the kernel's run time of the main thread, in ns),
where the popup's own work runs: the audio threads' share varies from session to session by more
than the meters cost. The summary gives means and medians over the sessions.

Each session also counts the frames Qt Quick drew in the open window (its own render-loop timing
lines, one per frame, in both sessions alike) and names the renderer the program chose.

   With RENDERER "opengl" both sessions are told to draw with OpenGL (QSG_RHI_BACKEND), which
   under Xvfb is Mesa's llvmpipe, instead of the renderer the program picks for itself.

   With "together" after them, the two sessions of a pair run at the same time, each on a display
   and tray of its own, so that both see the same machine: on this kind of shared host the speed
   of a session drifts by as much as the meters cost between sessions minutes apart. Two sessions
   at once slow each other down, though: on two cores each frame costs about twice the CPU it
   costs alone, so the figures compare builds or settings, not what one popup costs. Click
   latencies are then not measured.

Usage: Benchmarks/App/popup_open.py [ROUNDS] [SECONDS] [PAIRS] [noise|speech] [auto|opengl] [together]
(from the repository root, release tree built)
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
speech = len(sys.argv) > 4 and sys.argv[4] == "speech"
opengl = len(sys.argv) > 5 and sys.argv[5] == "opengl"
together = len(sys.argv) > 6 and sys.argv[6] == "together"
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

class Failed(Exception):
    pass

def start_display(after=149):
    """-> the environment of a new Xvfb display with trayer on it, numbered above after."""
    display = next(f":{n}" for n in range(after + 1, 250)
                   if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))
    base = {"PATH": "/usr/bin:/bin", "DISPLAY": display}
    spawn(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], base,
          stderr=subprocess.DEVNULL)
    for _ in range(150):
        if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"): break
        time.sleep(0.1)
    spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
           "--SetDockType", "true"], base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return base

try:
    base = start_display()
    # The second display of "together" pairs, with a home of its own for the second instance.
    other = start_display(int(base["DISPLAY"][1:])) if together else None

    prefix = os.path.join(work, "prefix")
    os.makedirs(os.path.join(prefix, "bin")); os.makedirs(os.path.join(prefix, "share/wexlo"))
    shutil.copy(bar, os.path.join(prefix, "bin"))
    shutil.copy(os.path.join(root, "Tests/fixtures/korvel/dfn3_small.tar.gz"),
                os.path.join(prefix, "share/wexlo/DeepFilterNet3_onnx.tar.gz"))
    scene = os.path.join(work, "scene.json")
    with open(scene, "w") as f:
        f.write('{"clocking":"realtime","driver":{"installed":true,"visible":false},"devices":['
                '{"uid":"desk-mic","name":"Desk Mic","inputChannels":1,"sampleRate":48000,'
                + ('"source":{"type":"wav","path":"' + os.path.join(root, "Tests/fixtures/audio/demo_noisy.wav")
                   + '","loop":true}},' if speech else '"source":{"type":"noise"}},') +
                '{"uid":"phones","name":"Headphones","outputChannels":2,"sampleRate":48000,'
                '"sink":{"type":"memory"}}],"defaultInput":"desk-mic","defaultOutput":"phones"}')
    env = dict(base, XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_RUNTIME_DIR=work,
               QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true",
               WEXLO_AUDIO_BACKEND="simulated", WEXLO_SIMULATED_SCENE=scene, WEXLO_DEBUG_RIGHTCLICK="1",
               WEXLO_SIMULATED_PLUGIN_DIR=os.path.join(work, "HAL"))
    if opengl: env["QSG_RHI_BACKEND"] = "opengl"
    def session(meters, first, base=base, home=""):
        """CPU shares (closed, open) of one wexlo-bar; the click latencies in the first session."""
        session_env = dict(env, **base)
        if home:
            os.makedirs(os.path.join(work, home), exist_ok=True)
            session_env.update(XDG_CONFIG_HOME=os.path.join(work, home, "config"),
                               XDG_RUNTIME_DIR=os.path.join(work, home),
                               WEXLO_SIMULATED_PLUGIN_DIR=os.path.join(work, home, "HAL"))
        if not meters: session_env["WEXLO_NO_LEVEL_METERS"] = "1"
        app = spawn([os.path.join(prefix, "bin/wexlo-bar")], session_env, stderr=subprocess.PIPE, text=True)

        shown = []
        frames = []
        renderer = ["OpenGL"]
        cond = threading.Condition()
        def reader():
            for line in app.stderr:
                if "rame rendered" in line:
                    frames.append(time.monotonic())
                elif "software renderer" in line:
                    renderer[0] = "software (" + line.rsplit(" is ", 1)[-1].strip() + ")"
                elif "[rightclick] popover: shown" in line:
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
            raise Failed("the popup never opened")
        click_icon(); time.sleep(0.5)
        def popup_geometry():
            geometry = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Wexlo$", "getwindowgeometry",
                                       "--shell"], env=base, capture_output=True, text=True).stdout
            return dict(l.split("=") for l in geometry.split() if "=" in l)
        # On a busy machine a first frame can take longer than the dock check waited, so a late
        # click may have left the popup open: make sure of each state.
        for _ in range(10):
            if "X" not in popup_geometry(): break
            click_icon(); time.sleep(2)

        latencies = []
        for i in range(rounds if first else 0):
            before = len(shown)
            start = time.monotonic()
            click_icon()
            if not wait_shown(before + 1, 5):
                raise Failed(f"round {i}: no first frame")
            latencies.append((shown[-1] - start) * 1000)
            time.sleep(0.3)
            click_icon()  # close
            time.sleep(0.4)
        latencies.sort()
        if latencies: print(f"click to first frame over {rounds} rounds: median {statistics.median(latencies):.1f} ms, "
              f"p90 {latencies[int(0.9 * (len(latencies) - 1))]:.1f} ms, max {latencies[-1]:.1f} ms")

        hz = os.sysconf("SC_CLK_TCK")
        def cpu():
            with open(f"/proc/{app.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / hz
        def gui_thread():
            with open(f"/proc/{app.pid}/task/{app.pid}/schedstat") as f:
                return int(f.read().split()[0]) / 1e9
        def share(window):
            a, g = cpu(), gui_thread(); time.sleep(window)
            return (cpu() - a) / window * 100, (gui_thread() - g) / window * 100
        for _ in range(10):
            if "X" not in popup_geometry(): break
            click_icon(); time.sleep(2)
        closed, gui_closed = share(seconds)
        for _ in range(10):
            g = popup_geometry()
            if "X" in g: break
            before = len(shown)
            click_icon(); wait_shown(before + 1, 5); time.sleep(1)
        else:
            raise Failed("the popup did not open for the CPU window")
        # The diagnostics header is the popup's last row.
        xdo("mousemove", str(int(g["X"]) + 60), str(int(g["Y"]) + int(g["HEIGHT"]) - 22), "click", "1")
        time.sleep(1)
        start = time.monotonic()
        opened, gui_opened = share(seconds)
        drawn = sum(1 for t in list(frames) if t >= start) / (time.monotonic() - start)
        print(f"CPU with both routes running, meters {'on' if meters else 'off'}: popup closed {closed:.2f}% of one "
              f"core, popup open with diagnostics expanded {opened:.2f}%, the popup's share {opened - closed:+.2f}%; "
              f"{drawn:.1f} frames a second drawn while open, renderer {renderer[0]}; GUI thread closed "
              f"{gui_closed:.3f}%, open {gui_opened:.3f}%")
        name = "popup_bench_diagnostics.png" if meters else "popup_bench_diagnostics_no_meters.png"
        subprocess.run(["import", "-window", "root", os.path.join(root, "build/release", name)], env=base, check=False)
        app.send_signal(signal.SIGTERM); app.wait(10)
        return closed, opened, drawn, gui_closed, gui_opened

    results = {True: [], False: []}
    for i in range(pairs):
        if together:
            # Meters on one display, off on the other, swapped every pair.
            runs, errors = {}, []
            def run(meters, display, home):
                try: runs[meters] = session(meters, first=False, base=display, home=home)
                except Exception as e: errors.append(e)
            threads = [threading.Thread(target=run, args=(meters, display, home)) for meters, display, home in
                       ((i % 2 == 0, base, ""), (i % 2 == 1, other, "second"))]
            for t in threads: t.start()
            for t in threads: t.join()
            if errors: raise errors[0]
            for meters in (True, False): results[meters].append(runs[meters])
            continue
        for meters in ((True, False) if i % 2 == 0 else (False, True)):
            results[meters].append(session(meters, first=(i == 0 and meters)))
    mean = statistics.mean
    closed_on, open_on = mean(r[0] for r in results[True]), mean(r[1] for r in results[True])
    closed_off, open_off = mean(r[0] for r in results[False]), mean(r[1] for r in results[False])
    fps_on, fps_off = mean(r[2] for r in results[True]), mean(r[2] for r in results[False])
    print(f"over {pairs} pairs of sessions: popup closed {closed_on:.2f}% with meters, {closed_off:.2f}% without "
          f"({closed_on - closed_off:+.2f}%); popup open {open_on:.2f}% with meters, {open_off:.2f}% without "
          f"({open_on - open_off:+.2f}%, target <= +0.5%); frames a second while open {fps_on:.1f} with meters, "
          f"{fps_off:.1f} without")
    median = statistics.median
    def medians(i):
        on, off = median(r[i] for r in results[True]), median(r[i] for r in results[False])
        return f"{on:.2f}% with meters, {off:.2f}% without ({on - off:+.2f}%)"
    def gui_medians(i):
        on, off = median(r[i] for r in results[True]), median(r[i] for r in results[False])
        return f"{on:.3f}% with meters, {off:.3f}% without ({on - off:+.3f}%)"
    print(f"medians: popup closed {medians(0)}; popup open {medians(1)}, target <= +0.5%; "
          f"GUI thread closed {gui_medians(3)}, open {gui_medians(4)}")
except Failed as e:
    sys.exit(str(e))
finally:
    cleanup()
