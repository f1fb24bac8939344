/*
 * Evaluates the network for one frame: 8-bit weights are multiplied by float inputs, and the sums
 * are scaled down once, just before the activation. compute_rnn runs the layers in dependency
 * order, since each GRU rewrites its state in the DenoiseState and later layers read that new
 * state as input. Frames must therefore be passed in time order, once each. Work arrays live on
 * the stack with sizes fixed for the largest layer.
 */
#include "VRLKit/Audio/rnnoise/RnnNetwork.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "VRLKit/Audio/rnnoise/RnnDenoiseState.h"

namespace vrl::rnn {
namespace {

// Maps an 8-bit weight to the range -0.5 to just under 0.5; biases share the scale.
constexpr float kWeightScale = 1.0f / 256;
// Entries 0 to 200 at a spacing of 0.04 cover 0 to 8, which is where saturation takes over.
constexpr int kTanhTableSize = 201;
constexpr float kTanhStep = 0.04f;      // table spacing
constexpr float kTanhSaturation = 8.0f; // |x| beyond this gives +-1
// These two bound the stack arrays below, so a wider layer needs them raised first.
constexpr int kMaxNeurons = 96;
constexpr int kMaxInputs = 114;

const std::array<float, kTanhTableSize>& tanhTable() {
    static const std::array<float, kTanhTableSize> table = [] {
        std::array<float, kTanhTableSize> t{};
        for (int k = 0; k < kTanhTableSize; ++k) t[k] = static_cast<float>(std::tanh(0.04 * k));
        return t;
    }();
    return table;
}

float activate(int activation, float x) {
    switch (activation) {
        case kActivationSigmoid:
            return sigmoid_approx(x);
        case kActivationTanh:
            return tansig_approx(x);
        default:
            return std::max(0.0f, x);
    }
}

}  // namespace

float tansig_approx(float x) {
    // A NaN would pass both range tests and then be converted to a table index.
    if (std::isnan(x)) return 0;
    if (x >= kTanhSaturation) return 1;
    if (x <= -kTanhSaturation) return -1;
    float sign = 1;
    if (x < 0) {
        x = -x;
        sign = -1;
    }
    // Rounds to the nearest table point. For x = 0.05, 0.5 + 1.25 gives i = 1 and leaves a
    // remainder of 0.01; below 8 the index cannot pass 200.
    const int i = static_cast<int>(std::floor(0.5f + 25 * x));
    x -= kTanhStep * static_cast<float>(i);
    const float y = tanhTable()[static_cast<size_t>(i)];
    // The slope of tanh follows from its value, so a second-order expansion around the table point
    // needs no second table.
    const float dy = 1 - y * y;
    return sign * (y + x * dy * (1 - y * x));
}

// Uses the identity sigmoid(x) = 0.5 + 0.5 tanh(x / 2), so it reaches exactly 0 or 1 from |x| =
// 16, and a NaN gives 0.5.
float sigmoid_approx(float x) { return 0.5f + 0.5f * tansig_approx(0.5f * x); }

// The loops run input-major so each weight row is read contiguously; every
// neuron's sum still adds its terms in input order.
void rnn_compute_dense_(const DenseLayer& layer, float* output, const float* input) {
    const int n = layer.nb_neurons;
    float sum[kMaxNeurons];
    for (int i = 0; i < n; ++i) sum[i] = layer.bias[i];
    for (int j = 0; j < layer.nb_inputs; ++j) {
        const int8_t* w = layer.input_weights + j * n;
        const float x = input[j];
        for (int i = 0; i < n; ++i) sum[i] += w[i] * x;
    }
    for (int i = 0; i < n; ++i) output[i] = activate(layer.activation, kWeightScale * sum[i]);
}

void rnn_compute_gru_(const GRULayer& layer, float* state, const float* input) {
    const int n = layer.nb_neurons;
    const int stride = 3 * n;
    // Gate sums: update [0, n), reset [n, 2n), candidate [2n, 3n).
    float sum[3 * kMaxNeurons];
    for (int i = 0; i < stride; ++i) sum[i] = layer.bias[i];
    for (int j = 0; j < layer.nb_inputs; ++j) {
        const int8_t* w = layer.input_weights + j * stride;
        const float x = input[j];
        for (int i = 0; i < stride; ++i) sum[i] += w[i] * x;
    }
    // Only the update and reset sums take the old state here; the candidate must wait for the
    // finished reset gate.
    for (int j = 0; j < n; ++j) {
        const int8_t* u = layer.recurrent_weights + j * stride;
        const float s = state[j];
        for (int i = 0; i < 2 * n; ++i) sum[i] += u[i] * s;
    }
    float z[kMaxNeurons];
    float r[kMaxNeurons];
    for (int i = 0; i < n; ++i) {
        z[i] = sigmoid_approx(kWeightScale * sum[i]);
        r[i] = sigmoid_approx(kWeightScale * sum[n + i]);
    }
    float* c = sum + 2 * n;
    for (int j = 0; j < n; ++j) {
        const int8_t* u = layer.recurrent_weights + j * stride + 2 * n;
        const float s = state[j];
        const float rj = r[j];
        for (int i = 0; i < n; ++i) c[i] += u[i] * s * rj;
    }
    for (int i = 0; i < n; ++i) {
        const float h = activate(layer.activation, kWeightScale * c[i]);
        // The state is overwritten last because both recurrent loops read its old values. An
        // update gate of 1 keeps the old value, 0 takes the candidate.
        state[i] = z[i] * state[i] + (1 - z[i]) * h;
    }
}

void compute_rnn(const RNNModel& model, DenoiseState* st, float* gains, float* vad,
                 const float* features) {
    float dense_out[kVadNeurons];
    float noise_input[kMaxInputs];
    float denoise_input[kMaxInputs];
    rnn_compute_dense_(*model.input_dense, dense_out, features);
    rnn_compute_gru_(*model.vad_gru, st->vad_gru_state, dense_out);
    rnn_compute_dense_(*model.vad_output, vad, st->vad_gru_state);

    // The order of the parts is fixed by the weight rows: 24 + 24 + 42 = 90 inputs.
    float* p = std::copy(dense_out, dense_out + kVadNeurons, noise_input);
    p = std::copy(st->vad_gru_state, st->vad_gru_state + kVadNeurons, p);
    std::copy(features, features + kFeatures, p);
    rnn_compute_gru_(*model.noise_gru, st->noise_gru_state, noise_input);

    // Here the noise state replaces the dense output: 24 + 48 + 42 = 114 inputs.
    p = std::copy(st->vad_gru_state, st->vad_gru_state + kVadNeurons, denoise_input);
    p = std::copy(st->noise_gru_state, st->noise_gru_state + kNoiseNeurons, p);
    std::copy(features, features + kFeatures, p);
    rnn_compute_gru_(*model.denoise_gru, st->denoise_gru_state, denoise_input);
    rnn_compute_dense_(*model.denoise_output, gains, st->denoise_gru_state);
}

}  // namespace vrl::rnn
