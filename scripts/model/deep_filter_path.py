"""The engine's frame algorithm over whole clips, differentiable in torch.

Frame t of the engine (one channel, every frame with energy, lsnr inside the
head's range so both stages always run) computes, with X_t the analysis
spectrum of input frame t and la = conv_lookahead:

  - features of X_t (ERB dB with the running mean, unit-normalised low band);
  - the encoder's streamed outputs: the offline encoder output for frame
    t - la, zeros while t < la; both decoders run causally on that sequence;
  - all bins: the ERB gains of frame t applied to X_{t-la};
  - bins below nb_df: the deep filter of frame t over X_{t-L+1} .. X_t,
    L = max(df_order, la), oldest spectrum with tap 0;
  - overlap-add synthesis.

The output lags the input by fft_size - hop_size + la * hop_size samples.
The features depend on the noisy input only, so they carry no gradient.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from df_reference import calc_norm_alpha, erb_fb, make_window  # noqa: E402


class DeepFilterPath(torch.nn.Module):
    def __init__(self, p, models):
        super().__init__()
        self.p = p
        self.enc, self.erb_dec, self.df_dec = models
        self.fft, self.hop = p["fft_size"], p["hop_size"]
        if self.fft != 2 * self.hop:
            raise ValueError("this path assumes fft_size == 2 * hop_size")
        self.nb_erb, self.nb_df, self.order = p["nb_erb"], p["nb_df"], p["df_order"]
        self.la = p["conv_lookahead"]
        self.history = max(self.order, max(p["df_lookahead"], self.la))
        self.alpha = float(p.get("norm_alpha") or calc_norm_alpha(p["sr"], self.hop, p["norm_tau"]))
        self.register_buffer("window", torch.from_numpy(make_window(self.fft)), persistent=False)
        self.analysis_norm = float(np.float32(1) / (np.float32(self.fft * self.fft) / np.float32(2 * self.hop)))
        widths = erb_fb(p["sr"], self.fft, self.nb_erb, p["min_nb_erb_freqs"])
        band_of_bin = np.repeat(np.arange(self.nb_erb), widths)
        fb = np.zeros((self.fft // 2 + 1, self.nb_erb), np.float32)
        fb[np.arange(len(band_of_bin)), band_of_bin] = 1.0
        self.register_buffer("band_mean", torch.from_numpy(fb / fb.sum(0, keepdims=True)), persistent=False)
        self.register_buffer("band_expand", torch.from_numpy(fb.T.copy()), persistent=False)

    @property
    def delay(self):
        return self.fft - self.hop + self.la * self.hop

    # ------------------------------------------------------------ signal path

    def analysis(self, x):
        """x [B, N] -> complex spectra [B, T, F], T = N // hop."""
        T = x.shape[-1] // self.hop
        xp = F.pad(x[..., :T * self.hop], (self.fft - self.hop, 0))
        frames = xp.unfold(-1, self.fft, self.hop) * self.window
        return torch.fft.rfft(frames, dim=-1) * self.analysis_norm

    def synthesis(self, spec):
        """complex spectra [B, T, F] -> [B, T * hop]."""
        re, im = spec.real, spec.imag.clone()
        im[..., 0] = 0
        im[..., -1] = 0
        x = torch.fft.irfft(torch.complex(re, im), n=self.fft, dim=-1) * self.fft * self.window
        head, tail = x[..., :self.hop], x[..., self.hop:]
        out = head + F.pad(tail, (0, 0, 1, 0))[..., :-1, :]
        return out.reshape(*out.shape[:-2], -1)

    @torch.no_grad()
    def features(self, spec, silent_before=None):
        """ERB features [B, 1, T, E] and complex features [B, 2, T, nb_df].
        silent_before: [B] frames of digital silence before each clip; their only
        trace in the features is the normalisation states they decay."""
        B, T, _ = spec.shape
        power = spec.real ** 2 + spec.imag ** 2
        erb = 10 * torch.log10(power @ self.band_mean + 1e-10)
        low = spec[..., :self.nb_df]
        mag = torch.sqrt(low.real ** 2 + low.imag ** 2)
        a, E, Fd = self.alpha, self.nb_erb, self.nb_df
        mean = (-60.0 - (30.0 / (E - 1)) * torch.arange(E, dtype=torch.float32)).expand(B, E).clone()
        unit = (0.001 - (0.0009 / (Fd - 1)) * torch.arange(Fd, dtype=torch.float32)).expand(B, Fd).clone()
        if silent_before is not None:
            # A silent frame's ERB power is the log floor, its magnitudes zero.
            decay = torch.as_tensor(a, dtype=torch.float64) ** torch.as_tensor(silent_before, dtype=torch.float64)
            decay = decay.float()[:, None]
            mean = -100.0 + (mean + 100.0) * decay
            unit = unit * decay
        fe = torch.empty_like(erb)
        un = torch.empty_like(mag)
        for t in range(T):
            mean = erb[:, t] * (1 - a) + mean * a
            fe[:, t] = (erb[:, t] - mean) / 40
            unit = mag[:, t] * (1 - a) + unit * a
            un[:, t] = unit
        fs = low / torch.sqrt(un)
        return fe[:, None], torch.stack([fs.real, fs.imag], 1)

    # ------------------------------------------------------------ networks

    def _streamed(self, y, axis):
        """Offline output -> what the streaming graph emits: la frames later."""
        if self.la == 0:
            return y
        pad = [0, 0] * (y.dim() - 1 - axis) + [self.la, 0]
        return F.pad(y, pad).narrow(axis, 0, y.shape[axis])

    def networks(self, feat_erb, feat_spec):
        """-> gains [B, T, E], coefs [B, T, nb_df, order] complex, lsnr [B, T]."""
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        e0, e1, e2, e3, c0 = (self._streamed(v, 2) for v in (e0, e1, e2, e3, c0))
        emb, lsnr = self._streamed(emb, 1), self._streamed(lsnr, 1)
        gains = self.erb_dec(emb, e3, e2, e1, e0)[:, 0]
        c = self.df_dec(emb, c0)
        c = c.reshape(*c.shape[:3], self.order, 2)
        return gains, torch.complex(c[..., 0], c[..., 1]), lsnr[..., 0]

    def enhance_spec(self, spec, gains, coefs):
        """Enhanced spectra [B, T, F]; frame t is aligned with spec frame t - la."""
        T = spec.shape[1]
        delayed = F.pad(torch.view_as_real(spec), (0, 0, 0, 0, self.la, 0))[:, :T]
        delayed = torch.view_as_complex(delayed.contiguous())
        out = delayed * (gains @ self.band_expand)
        low = torch.view_as_real(spec[..., :self.nb_df])
        low = F.pad(low, (0, 0, 0, 0, self.history - 1, 0))  # [B, T + L - 1, Fd, 2]
        taps = torch.view_as_complex(low.unfold(1, self.history, 1)[..., :self.order]
                                     .permute(0, 1, 2, 4, 3).contiguous())  # [B, T, Fd, order]
        df = (taps * coefs).sum(-1)
        return torch.cat([df, out[..., self.nb_df:]], -1)

    def forward(self, noisy, silent_before=None):
        """noisy [B, N] -> (enhanced [B, T*hop] lagging by `delay`, enhanced spectra,
        lsnr [B, T])."""
        spec = self.analysis(noisy)
        feat_erb, feat_spec = self.features(spec, silent_before)
        gains, coefs, lsnr = self.networks(feat_erb, feat_spec)
        enh = self.enhance_spec(spec, gains, coefs)
        return self.synthesis(enh), enh, lsnr

    def run_clip(self, x):
        """Eval-mode output aligned with x, as the offline WAV tool writes it
        (delay removed, zero flush frames at the end)."""
        n = len(x)
        total = -(-(n + self.delay) // self.hop) * self.hop
        xp = torch.zeros(1, total)
        xp[0, :n] = torch.as_tensor(x, dtype=torch.float32)
        with torch.no_grad():
            y, _, lsnr = self(xp)
        return y[0, self.delay:self.delay + n].numpy(), lsnr[0].numpy()
