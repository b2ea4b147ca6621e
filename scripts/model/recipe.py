"""Sizes of the shipped model and the settings of its training run."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "vendor", "korvel", "models", "DeepFilterNet3_onnx.tar.gz")
CHECKPOINT = os.path.join(ROOT, "scripts", "model", "checkpoint", "dfn3_half.pt")
CACHE = os.path.join(ROOT, "build", "model-data")
DENOISE = os.path.join(ROOT, "build", "release", "Sources", "wexlo-denoise", "wexlo-denoise")

# Half-width member of the family: conv_ch 32 and GRU width 128 (0.57 M
# parameters) trains about three times faster per audio second than the
# full width (conv_ch 64, hidden 256). The lsnr head spans exactly the
# engine's thresholds, so both stages run on every frame with energy.
MODEL = dict(sr=48000, fft_size=960, hop_size=480, nb_erb=32, nb_df=96, min_nb_erb_freqs=2,
             df_order=5, df_lookahead=2, conv_lookahead=2, conv_ch=32, emb_hidden_dim=128,
             df_hidden_dim=128, emb_num_layers=2, df_num_layers=2, lin_groups=16,
             df_pathway_kernel_size_t=5, norm_tau=1.0, lsnr_min=-15.0, lsnr_max=35.0,
             lsnr_scale=1.0, lsnr_offset=0.0, seed=20261214)

# The full width, trained only to compare quality per training hour.
FULL_WIDTH = dict(conv_ch=64, emb_hidden_dim=256, df_hidden_dim=256)

TRAIN = dict(seed=20261214, batch=8, clip_seconds=2.0, lr=1e-3, weight_decay=1e-2,
             checkpoint_minutes=10.0, grad_clip=1.0, warmup_steps=50, total_steps=6000,
             ema_decay=0.995)

# A second cosine cycle, with the recoloured noises (mixture_recipe): the first
# one ended at step 6000, and the low rate after it barely moved the held-out
# figures in 3500 steps.
# A third, short one for the low-band weighting below.
RESTARTS = (dict(from_step=9686, lr=4e-4, steps=4800),
            dict(from_step=14496, lr=2e-4, steps=1350))

# From step 14496 the spectral losses weigh the bins below 1 kHz four times:
# under low-frequency noise the error sat in 150-500 Hz, which is about 4 % of
# the bins and so of the loss.
LOW_BAND = dict(from_step=14496, below_hz=1000.0, weight=4.0)
