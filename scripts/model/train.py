#!/usr/bin/python3
"""Trains the shipped deep-filter model on synthetic mixtures, resumably.

Every step draws the pairs step * batch ... step * batch + batch - 1 of the
training pool (mixture_recipe.py), so a resumed run sees exactly the data an
uninterrupted one would. The checkpoint (network, optimiser, step, training
time) is written every few minutes, on SIGTERM/SIGINT and at the end; the loss
goes to a tab-separated log next to it. The checkpoint also keeps an exponential
moving average of the weights (decay TRAIN["ema_decay"] per step), which
export.py --average writes instead of the latest weights: averaged weights
usually generalise better while the learning rate is still high.

  train.py [--hours H] [--steps N]     continue the shipped checkpoint
  train.py --checkpoint P --fresh ...  start a new run at P
  train.py --checkpoint P --fresh --width full --data-from 6068 --hours 0.4
                                       a short run of another width on the
                                       current data mix, to compare widths

Runs on one thread; kill -STOP / -CONT pause and resume it (its pid is written
to --pid-file).
"""
import argparse
import math
import os
import signal
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mixture_recipe  # noqa: E402
import network  # noqa: E402
import recipe  # noqa: E402
from deep_filter_path import DeepFilterPath  # noqa: E402

COMPRESS = 0.3
MR_FFTS = (256, 512, 1024)


def _compressed(spec):
    mag = spec.abs().clamp_min(1e-12)
    return mag ** COMPRESS, spec * (mag ** (COMPRESS - 1))


def spectral_loss(est, ref, mask=None):
    """mask: each bin's weight (0 for the bins that do not count), broadcast
    against the spectra."""
    me, ce = _compressed(est)
    mr, cr = _compressed(ref)
    err = (me - mr) ** 2 + (ce - cr).abs() ** 2
    if mask is None:
        return torch.mean(err)
    mask = mask.expand_as(err)
    return torch.sum(err * mask) / mask.sum().clamp_min(1.0)


def band_mask(edges, n_fft, rate, freq_axis):
    """[B, ...] 0/1 mask of the rfft bins at or below each clip's band edge, with
    the bins on freq_axis (1 for torch.stft's [B, F, T], 2 for [B, T, F])."""
    freqs = torch.arange(n_fft // 2 + 1, dtype=torch.float32) * rate / n_fft
    m = (freqs[None, :] <= edges[:, None]).float()
    return m[:, :, None] if freq_axis == 1 else m[:, None, :]


def band_weights(edges, n_fft, rate, freq_axis, low_band=None):
    """band_mask, with the bins below low_band["below_hz"] weighing low_band["weight"]."""
    m = band_mask(edges, n_fft, rate, freq_axis)
    if low_band is None:
        return m
    freqs = torch.arange(n_fft // 2 + 1, dtype=torch.float32) * rate / n_fft
    w = torch.where(freqs < low_band["below_hz"], low_band["weight"], 1.0)
    return m * (w[:, None] if freq_axis == 1 else w)


def loss_terms(path, noisy, clean, edges=None, silent_before=None, low_band=None):
    """(total, parts) for a batch. The network sees the clips at their own level
    (its complex features are not level-free); the losses are measured on
    clips scaled to unit RMS, so that loud clips do not dominate. edges: each
    clip's band edge in Hz; the spectral losses ignore the bins above it.
    silent_before: frames of digital silence before each clip. low_band: see
    recipe.LOW_BAND (needs edges)."""
    rate = path.p["sr"]
    scale = noisy.pow(2).mean(-1, keepdim=True).sqrt().clamp_min(1e-5)
    out, enh, lsnr = path(noisy, silent_before)
    noisy, clean, out, enh = noisy / scale, clean / scale, out / scale, enh / scale[..., None]
    la = path.la
    target = path.analysis(clean)
    target = torch.nn.functional.pad(torch.view_as_real(target), (0, 0, 0, 0, la, 0))[:, :target.shape[1]]
    target = torch.view_as_complex(target.contiguous())
    spec = spectral_loss(enh, target, None if edges is None else band_weights(edges, path.fft, rate, 2, low_band))
    ref = torch.nn.functional.pad(clean, (path.delay, 0))[:, :out.shape[-1]]
    mr = 0.0
    for n in MR_FFTS:
        # Divided by n so that each resolution weighs about as much as the engine's own.
        w = torch.hann_window(n) / n
        mr = mr + spectral_loss(torch.stft(out, n, n // 4, window=w, return_complex=True),
                                torch.stft(ref, n, n // 4, window=w, return_complex=True),
                                None if edges is None else band_weights(edges, n, rate, 1, low_band))
    mr = mr / len(MR_FFTS)
    with torch.no_grad():
        ns = path.analysis(noisy) - path.analysis(clean)
        cs = path.analysis(clean)
        snr = 10 * torch.log10((cs.abs() ** 2).sum(-1) + 1e-10) - 10 * torch.log10((ns.abs() ** 2).sum(-1) + 1e-10)
        snr = torch.nn.functional.pad(snr.clamp(-15, 35), (la, 0))[:, :snr.shape[1]]
    lsnr_loss = torch.mean(((lsnr - snr) / 50) ** 2)
    total = spec + mr + 0.05 * lsnr_loss
    return total, dict(spec=float(spec), mr=float(mr), lsnr=float(lsnr_loss))


def make_path(p):
    return DeepFilterPath(p, network.build_network(p, recipe.TRAIN["seed"]))


def _cosine(step, peak, warm, total):
    if step < warm:
        return peak * (step + 1) / warm
    progress = min(1.0, (step - warm) / max(1, total - warm))
    return peak * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * progress)))


def learning_rate(step, cfg, restarts=recipe.RESTARTS):
    started = [r for r in restarts if step >= r["from_step"]]
    if started:
        r = started[-1]
        return _cosine(step - r["from_step"], r["lr"], cfg["warmup_steps"], r["steps"])
    return _cosine(step, cfg["lr"], cfg["warmup_steps"], cfg["total_steps"])


def save(path_module, opt, state, file, average=None):
    os.makedirs(os.path.dirname(os.path.abspath(file)), exist_ok=True)
    tmp = file + ".tmp"
    extra = {"average": average} if average is not None else {}
    torch.save({"model": path_module.state_dict(), "optimizer": opt.state_dict(), "params": path_module.p,
                **extra, **state}, tmp)
    os.replace(tmp, file)


def load(file, average=False):
    """-> (path module, checkpoint dict). The networks come back in eval mode; with
    average, carrying the checkpoint's averaged weights (ValueError without them)."""
    ck = torch.load(file, map_location="cpu")
    path = DeepFilterPath(ck["params"], network.build_network(ck["params"], 0))
    if average and "average" not in ck:
        raise ValueError("%s keeps no averaged weights" % file)
    path.load_state_dict(ck["average"] if average else ck["model"])
    path.eval()
    return path, ck


def blend_into(path, ck, other_file, weight, average=False):
    """Sets path's weights to (1 - weight) times its own plus weight times those of
    other_file, a checkpoint of the same network (its averaged weights with
    average). -> the other checkpoint's dict."""
    other, other_ck = load(other_file, average)
    if other_ck["params"] != ck["params"]:
        raise SystemExit("--blend: %s is another network" % other_file)
    theirs = other.state_dict()
    path.load_state_dict({n: (1 - weight) * v + weight * theirs[n] if v.is_floating_point() else v
                          for n, v in path.state_dict().items()})
    return other_ck


def update_average(average, path_module, decay):
    """Parameters move toward the live ones; buffers (batch-norm statistics) are copied."""
    with torch.no_grad():
        for n, v in path_module.named_parameters():
            average[n].mul_(decay).add_(v, alpha=1 - decay)
        for n, v in path_module.named_buffers():
            if n in average:  # non-persistent buffers (analysis windows) are not saved
                average[n].copy_(v)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", default=recipe.CHECKPOINT)
    ap.add_argument("--log", help="loss log (default: next to the checkpoint)")
    ap.add_argument("--fresh", action="store_true", help="start from initial weights")
    ap.add_argument("--width", choices=("half", "full"), default="half",
                    help="network width of a --fresh run (default: half, the shipped one)")
    ap.add_argument("--steps", type=int, help="stop after this many steps in this session")
    ap.add_argument("--hours", type=float, help="stop after this much training time in this session")
    ap.add_argument("--batch", type=int, default=recipe.TRAIN["batch"])
    ap.add_argument("--seconds", type=float, default=recipe.TRAIN["clip_seconds"])
    ap.add_argument("--cache", default=recipe.CACHE)
    ap.add_argument("--data-from", type=int, default=0,
                    help="a --fresh run draws the pairs of this step on (default 0); kept in the checkpoint")
    ap.add_argument("--pid-file")
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args(argv)
    torch.set_num_threads(a.threads)
    cfg = recipe.TRAIN
    log = a.log or os.path.join(os.path.dirname(os.path.abspath(a.checkpoint)), "loss_log.tsv")
    if a.pid_file:
        with open(a.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())

    if a.fresh or not os.path.exists(a.checkpoint):
        path = make_path(dict(recipe.MODEL, **(recipe.FULL_WIDTH if a.width == "full" else {})))
        state = {"step": 0, "train_seconds": 0.0, "data_from": a.data_from}
        opt_state = None
        average = None
    else:
        path, ck = load(a.checkpoint)
        state = {"step": ck["step"], "train_seconds": ck["train_seconds"], "data_from": ck.get("data_from", 0)}
        opt_state = ck["optimizer"]
        average = ck.get("average")
    if average is None:
        # Checkpoints from before averaging start it at their latest weights.
        average = {n: v.detach().clone() for n, v in path.state_dict().items()}
    path.train()
    opt = torch.optim.AdamW(path.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    if opt_state is not None:
        opt.load_state_dict(opt_state)
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
    if state["step"] == 0 or not os.path.exists(log):
        with open(log, "w") as f:
            f.write("step\ttrain_seconds\tloss\tspec\tmr\tlsnr\tlr\n")
    else:
        # Rows logged after the checkpoint was written are trained again now.
        with open(log) as f:
            rows = f.read().splitlines(True)
        with open(log, "w") as f:
            f.writelines(rows[:1] + [r for r in rows[1:] if int(r.split("\t")[0]) <= state["step"]])

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    start_step, session_seconds = state["step"], 0.0
    last_save = time.monotonic()
    pending = []
    while not stop["now"]:
        if a.steps is not None and state["step"] - start_step >= a.steps:
            break
        if a.hours is not None and session_seconds >= a.hours * 3600:
            break
        t0 = time.process_time()
        first = state["step"] + state["data_from"]
        idx = np.arange(first * a.batch, (first + 1) * a.batch)
        noisy, clean, edges, before = mixture_recipe.batch(cfg["seed"], "train", idx, a.seconds, a.cache)
        lr = learning_rate(state["step"], cfg)
        for g in opt.param_groups:
            g["lr"] = lr
        low_band = recipe.LOW_BAND if state["step"] >= recipe.LOW_BAND["from_step"] else None
        loss, parts = loss_terms(path, torch.from_numpy(noisy), torch.from_numpy(clean), torch.from_numpy(edges),
                                 torch.from_numpy(before), low_band)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(path.parameters(), cfg["grad_clip"])
        opt.step()
        update_average(average, path, cfg["ema_decay"])
        # CPU time, so that pauses (kill -STOP) and a busy machine do not count.
        dt = time.process_time() - t0
        state["step"] += 1
        state["train_seconds"] += dt
        session_seconds += dt
        pending.append("%d\t%.1f\t%.5f\t%.5f\t%.5f\t%.5f\t%.2e\n" % (
            state["step"], state["train_seconds"], float(loss), parts["spec"], parts["mr"], parts["lsnr"], lr))
        if len(pending) >= 10:
            with open(log, "a") as f:
                f.writelines(pending)
            pending = []
            print("step %d, %.2f h, loss %.5f" % (state["step"], state["train_seconds"] / 3600, float(loss)),
                  flush=True)
        if time.monotonic() - last_save >= cfg["checkpoint_minutes"] * 60:
            save(path, opt, state, a.checkpoint, average)
            last_save = time.monotonic()
    with open(log, "a") as f:
        f.writelines(pending)
    save(path, opt, state, a.checkpoint, average)
    print("step %d, %.2f h of training" % (state["step"], state["train_seconds"] / 3600))


if __name__ == "__main__":
    main()
