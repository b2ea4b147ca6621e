#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>

namespace wexlo::testing {

// Least-squares fit of a*sin + b*cos + c at a known frequency over samples [begin, end); the
// signal-to-noise ratio is the fitted sine's energy over what is left (dB). Anything the fit
// cannot explain (aliasing, imaging, distortion, clicks, dropped or repeated samples) counts as
// noise.
inline double sineSNRDecibels(const float* samples, size_t begin, size_t end, double sampleRate, double frequency) {
    const double omega = 2.0 * std::numbers::pi * frequency / sampleRate;
    double m[3][3] = {};
    double v[3] = {};
    for (size_t n = begin; n < end; ++n) {
        const double basis[3] = {std::sin(omega * static_cast<double>(n)), std::cos(omega * static_cast<double>(n)),
                                 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += basis[i] * samples[n];
            for (int j = 0; j < 3; ++j) {
                m[i][j] += basis[i] * basis[j];
            }
        }
    }
    // Gaussian elimination on the 3x3 normal equations (well conditioned over many periods).
    for (int col = 0; col < 3; ++col) {
        for (int row = col + 1; row < 3; ++row) {
            const double factor = m[row][col] / m[col][col];
            for (int k = col; k < 3; ++k) {
                m[row][k] -= factor * m[col][k];
            }
            v[row] -= factor * v[col];
        }
    }
    double coefficient[3];
    for (int row = 2; row >= 0; --row) {
        double sum = v[row];
        for (int k = row + 1; k < 3; ++k) {
            sum -= m[row][k] * coefficient[k];
        }
        coefficient[row] = sum / m[row][row];
    }
    double signalEnergy = 0.0;
    double noiseEnergy = 0.0;
    for (size_t n = begin; n < end; ++n) {
        const double sine = coefficient[0] * std::sin(omega * static_cast<double>(n)) +
                            coefficient[1] * std::cos(omega * static_cast<double>(n));
        const double residual = samples[n] - sine - coefficient[2];
        signalEnergy += sine * sine;
        noiseEnergy += residual * residual;
    }
    if (noiseEnergy <= 0.0) {
        return INFINITY;
    }
    return 10.0 * std::log10(signalEnergy / noiseEnergy);
}

}  // namespace wexlo::testing
