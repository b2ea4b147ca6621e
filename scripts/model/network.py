"""The DeepFilterNet3-family network (encoder, ERB-gain decoder, deep-filter
coefficient decoder) and the model archive around it: graph interfaces,
config.ini, ONNX export and the gzip tar packing.

Streaming delays of the graphs: the encoder looks conv_lookahead frames ahead
(its outputs lag by conv_lookahead frames when streamed); both decoders are
causal (delay 0).
"""
import gzip
import io
import os
import sys
import tarfile
import tempfile

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
from fixture_io import export_onnx  # noqa: E402


# ---------------------------------------------------------------- layers

def time_ahead(x, frames):
    """Shift a [.., S, F] tensor `frames` frames towards the past: output frame t
    holds input frame t + frames, the last frames are zero (negative front pad)."""
    if frames == 0:
        return x
    return F.pad(x, (0, 0, -frames, frames))


class CausalConv2dNormAct(nn.Module):
    """Conv over (time, freq) with explicit causal time padding, optional
    frequency stride, optional depthwise + pointwise split, batch norm, act."""

    def __init__(self, cin, cout, kernel, fstride=1, separable=False, act=nn.ReLU, bn=True):
        super().__init__()
        kt, kf = kernel
        self.kt = kt
        groups = min(cin, cout) if separable and np.gcd(cin, cout) == min(cin, cout) else 1
        self.conv = nn.Conv2d(cin, cout if groups == 1 else groups * (cout // groups),
                              (kt, kf), stride=(1, fstride), padding=(0, kf // 2),
                              groups=groups, bias=not bn)
        self.pw = nn.Conv2d(self.conv.out_channels, cout, 1, bias=False) if groups > 1 else None
        self.bn = nn.BatchNorm2d(cout) if bn else None
        self.act = act() if act is not None else None

    def forward(self, x):
        if self.kt > 1:
            x = F.pad(x, (0, 0, self.kt - 1, 0))
        x = self.conv(x)
        if self.pw is not None:
            x = self.pw(x)
        if self.bn is not None:
            x = self.bn(x)
        if self.act is not None:
            x = self.act(x)
        return x


class ConvTranspose2dNormAct(nn.Module):
    """Frequency-upsampling transposed conv (time extent 1, so causal),
    depthwise followed by pointwise, batch norm, ReLU."""

    def __init__(self, cin, cout, fstride=2, kf=3):
        super().__init__()
        self.convt = nn.ConvTranspose2d(cin, cin, (1, kf), stride=(1, fstride),
                                        padding=(0, kf // 2), output_padding=(0, fstride - 1),
                                        groups=cin, bias=False)
        self.pw = nn.Conv2d(cin, cout, 1, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.bn(self.pw(self.convt(x))))


class GroupedLinear(nn.Module):
    """Block-diagonal linear layer on the last axis (einsum form)."""

    def __init__(self, fin, fout, groups):
        super().__init__()
        while groups > 1 and (fin % groups or fout % groups):
            groups //= 2
        self.g, self.i, self.h = groups, fin // groups, fout // groups
        self.weight = nn.Parameter(torch.randn(groups, self.i, self.h) / np.sqrt(self.i))

    def forward(self, x):  # [B, S, fin]
        b, t = x.shape[0], x.shape[1]
        x = x.reshape(b, t, self.g, self.i)
        x = torch.einsum("btgi,gih->btgh", x, self.weight)
        return x.reshape(b, t, self.g * self.h)


class SqueezedGRU(nn.Module):
    """Grouped linear in, GRU, optional grouped linear out (ReLU after each
    projection), optional skip around the whole block."""

    def __init__(self, fin, hidden, fout=None, layers=1, groups=1, skip=False):
        super().__init__()
        self.lin_in = GroupedLinear(fin, hidden, groups)
        self.gru = nn.GRU(hidden, hidden, num_layers=layers, batch_first=True)
        self.lin_out = GroupedLinear(hidden, fout, groups) if fout else None
        self.skip = GroupedLinear(fin, fout or hidden, groups) if skip else None

    def forward(self, x):
        y, _ = self.gru(F.relu(self.lin_in(x)))
        if self.lin_out is not None:
            y = F.relu(self.lin_out(y))
        if self.skip is not None:
            y = y + self.skip(x)
        return y


# ---------------------------------------------------------------- graphs

class Encoder(nn.Module):
    def __init__(self, p):
        super().__init__()
        ch, E, Fd = p["conv_ch"], p["nb_erb"], p["nb_df"]
        self.la = p["conv_lookahead"]
        self.lsnr_min, self.lsnr_max = p["lsnr_min"], p["lsnr_max"]
        self.erb_bn_in = nn.BatchNorm2d(1)  # stays a BatchNormalization node (nothing to fuse into)
        self.erb_conv0 = CausalConv2dNormAct(1, ch, (3, 3))
        self.erb_conv1 = CausalConv2dNormAct(ch, ch, (1, 3), fstride=2, separable=True)
        self.erb_conv2 = CausalConv2dNormAct(ch, ch, (1, 3), fstride=2, separable=True)
        self.erb_conv3 = CausalConv2dNormAct(ch, ch, (1, 3), separable=True)
        self.df_conv0 = CausalConv2dNormAct(2, ch, (3, 3), separable=True)
        self.df_conv1 = CausalConv2dNormAct(ch, ch, (1, 3), fstride=2, separable=True)
        emb = ch * E // 4
        self.df_fc_emb = GroupedLinear(ch * Fd // 2, emb, p["lin_groups"])
        self.emb_gru = SqueezedGRU(emb, p["emb_hidden_dim"], emb, layers=1, groups=p["lin_groups"])
        self.lsnr_fc = nn.Linear(emb, 1)
        self.lsnr_scale, self.lsnr_offset = p["lsnr_scale"], p["lsnr_offset"]

    def forward(self, feat_erb, feat_spec):
        feat_erb = time_ahead(feat_erb, self.la)
        feat_spec = time_ahead(feat_spec, self.la)
        e0 = self.erb_conv0(self.erb_bn_in(feat_erb))  # [C, ch, S, E]
        e1 = self.erb_conv1(e0)  # [C, ch, S, E/2]
        e2 = self.erb_conv2(e1)  # [C, ch, S, E/4]
        e3 = self.erb_conv3(e2)  # [C, ch, S, E/4]
        c0 = self.df_conv0(feat_spec)  # [C, ch, S, Fd]
        c1 = self.df_conv1(c0)  # [C, ch, S, Fd/2]
        cemb = F.relu(self.df_fc_emb(c1.permute(0, 2, 1, 3).flatten(2)))
        emb = e3.permute(0, 2, 1, 3).flatten(2) + cemb  # [C, S, ch*E/4]
        emb = self.emb_gru(emb)
        lsnr = torch.sigmoid((self.lsnr_fc(emb) + self.lsnr_offset) * self.lsnr_scale)
        lsnr = lsnr * (self.lsnr_max - self.lsnr_min) + self.lsnr_min  # [C, S, 1]
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, p):
        super().__init__()
        ch, E = p["conv_ch"], p["nb_erb"]
        self.ch, self.E = ch, E
        emb = ch * E // 4
        self.emb_gru = SqueezedGRU(emb, p["emb_hidden_dim"], emb,
                                   layers=max(1, p["emb_num_layers"] - 1), groups=p["lin_groups"])
        self.conv3p = CausalConv2dNormAct(ch, ch, (1, 1))
        self.convt3 = CausalConv2dNormAct(ch, ch, (1, 3), separable=True)
        self.conv2p = CausalConv2dNormAct(ch, ch, (1, 1))
        self.convt2 = ConvTranspose2dNormAct(ch, ch)
        self.conv1p = CausalConv2dNormAct(ch, ch, (1, 1))
        self.convt1 = ConvTranspose2dNormAct(ch, ch)
        self.conv0p = CausalConv2dNormAct(ch, ch, (1, 1))
        self.conv0_out = CausalConv2dNormAct(ch, 1, (2, 3), act=nn.Sigmoid, bn=False)

    def forward(self, emb, e3, e2, e1, e0):
        b, t = emb.shape[0], emb.shape[1]
        x = self.emb_gru(emb)
        x = x.reshape(b, t, self.ch, self.E // 4).permute(0, 2, 1, 3)  # [C, ch, S, E/4]
        x = self.convt3(self.conv3p(e3) + x)
        x = self.convt2(self.conv2p(e2) + x)  # E/2
        x = self.convt1(self.conv1p(e1) + x)  # E
        return self.conv0_out(self.conv0p(e0) + x)  # [C, 1, S, E] in [0, 1]


class DfDecoder(nn.Module):
    def __init__(self, p):
        super().__init__()
        ch, E, Fd, order = p["conv_ch"], p["nb_erb"], p["nb_df"], p["df_order"]
        self.Fd, self.order = Fd, order
        emb = ch * E // 4
        self.df_gru = SqueezedGRU(emb, p["df_hidden_dim"], None, layers=p["df_num_layers"],
                                  groups=p["lin_groups"], skip=True)
        self.df_convp = CausalConv2dNormAct(ch, order * 2, (p["df_pathway_kernel_size_t"], 1),
                                            separable=True)
        self.df_out = nn.Linear(p["df_hidden_dim"], Fd * order * 2)

    def forward(self, emb, c0):
        b, t = emb.shape[0], emb.shape[1]
        c = self.df_gru(emb)
        c = torch.tanh(self.df_out(c)).reshape(b, t, self.Fd, self.order * 2)
        return c + self.df_convp(c0).permute(0, 2, 3, 1)  # [C, S, Fd, order*2]


# ---------------------------------------------------------------- io specs

def graph_specs(p, C=1):
    ch, E, Fd, order = p["conv_ch"], p["nb_erb"], p["nb_df"], p["df_order"]
    w = ch * E // 4
    enc = dict(inputs=[("feat_erb", [C, 1, "S", E]), ("feat_spec", [C, 2, "S", Fd])],
               outputs=["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"], axes=[2, 2, 2, 2, 1, 2, 1],
               delay=p["conv_lookahead"])
    erb = dict(inputs=[("emb", [C, "S", w]), ("e3", [C, ch, "S", E // 4]), ("e2", [C, ch, "S", E // 4]),
                       ("e1", [C, ch, "S", E // 2]), ("e0", [C, ch, "S", E])],
               outputs=["m"], axes=[2], delay=0)
    df = dict(inputs=[("emb", [C, "S", w]), ("c0", [C, ch, "S", Fd])],
              outputs=["coefs"], axes=[1], delay=0)
    return {"enc": enc, "erb_dec": erb, "df_dec": df}


# ---------------------------------------------------------------- archive

def config_text(p, model="deepfilternet3", overrides=None):
    """config.ini with every key the engine reads plus the architecture keys
    this generator uses. overrides: {(section, key): value or None to drop}."""
    sections = {
        "train": {"model": model, "seed": str(p["seed"])},
        "df": {"sr": p["sr"], "fft_size": p["fft_size"], "hop_size": p["hop_size"],
               "nb_erb": p["nb_erb"], "nb_df": p["nb_df"], "norm_tau": p["norm_tau"],
               "lsnr_max": p["lsnr_max"], "lsnr_min": p["lsnr_min"],
               "min_nb_erb_freqs": p["min_nb_erb_freqs"], "df_order": p["df_order"],
               "df_lookahead": p["df_lookahead"]},
        "deepfilternet": {"conv_lookahead": p["conv_lookahead"], "conv_ch": p["conv_ch"],
                          "conv_depthwise": "True", "convt_depthwise": "True",
                          "conv_kernel": "1,3", "conv_kernel_inp": "3,3",
                          "emb_hidden_dim": p["emb_hidden_dim"], "emb_num_layers": p["emb_num_layers"],
                          "df_hidden_dim": p["df_hidden_dim"], "df_num_layers": p["df_num_layers"],
                          "df_pathway_kernel_size_t": p["df_pathway_kernel_size_t"],
                          "lin_groups": p["lin_groups"], "mask_pf": "False"},
        "korvel": {"lsnr_scale": p["lsnr_scale"], "lsnr_offset": p["lsnr_offset"]},
    }
    for (sec, key), val in (overrides or {}).items():
        if val is None:
            sections.get(sec, {}).pop(key, None)
        else:
            sections.setdefault(sec, {})[key] = val
    out = []
    for sec, kv in sections.items():
        out.append("[%s]" % sec)
        out += ["%s = %s" % (k, v) for k, v in kv.items()]
        out.append("")
    return "\n".join(out)


def export_graphs(models, p, folder, opset=14):
    specs = graph_specs(p)
    T = 4
    gen = torch.Generator().manual_seed(0)
    for (name, spec), model in zip(specs.items(), models):
        inputs = [torch.randn(*[T if d == "S" else d for d in s], generator=gen)
                  for _, s in spec["inputs"]]
        export_onnx(model, inputs, spec["inputs"], spec["outputs"], spec["axes"],
                    os.path.join(folder, name + ".onnx"), opset)


def pack(members, path, prefix=""):
    """members: list of (name, bytes). Byte-identical output for identical input."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        if prefix:
            info = tarfile.TarInfo(prefix.rstrip("/"))
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 0
            tar.addfile(info)
        for name, data in members:
            info = tarfile.TarInfo(prefix + name)
            info.size, info.mode, info.mtime = len(data), 0o644, 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0, compresslevel=9) as gz:
            gz.write(buf.getvalue())


def graph_members(folder, names=("enc", "erb_dec", "df_dec")):
    out = []
    for n in names:
        with open(os.path.join(folder, n + ".onnx"), "rb") as f:
            out.append((n + ".onnx", f.read()))
    return out


def read_archive(path):
    """{final path component: bytes} of the archive's regular members."""
    out = {}
    with tarfile.open(path, "r:gz") as tar:
        for m in tar.getmembers():
            if m.isfile():
                out[os.path.basename(m.name)] = tar.extractfile(m).read()
    return out


def write_archive(models, p, path, version, model="deepfilternet3", overrides=None, opset=14):
    """The three graphs of `models` (eval mode), config.ini and version.txt."""
    with tempfile.TemporaryDirectory() as tmp:
        export_graphs(models, p, tmp, opset)
        members = graph_members(tmp)
    members.append(("config.ini", config_text(p, model, overrides).encode()))
    members.append(("version.txt", (version.rstrip("\n") + "\n").encode()))
    pack(members, path)


def build_network(p, seed):
    """The three graphs with torch's default initialisation from `seed`."""
    torch.manual_seed(seed)
    return Encoder(p), ErbDecoder(p), DfDecoder(p)
