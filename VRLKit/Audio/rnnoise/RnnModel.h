#pragma once
// The layers of the suppressor's network and the published model's weights.

#include <cstdint>

namespace vrl::rnn {

enum Activation : int {
    kActivationTanh = 0,
    kActivationSigmoid = 1,
    kActivationRelu = 2,
};

struct DenseLayer {
    const int8_t* bias;
    const int8_t* input_weights;  // index input * nb_neurons + neuron
    int nb_inputs;
    int nb_neurons;
    int activation;
};

struct GRULayer {
    const int8_t* bias;               // 3 * nb_neurons: update, reset, candidate
    const int8_t* input_weights;      // index input * 3 * nb_neurons + gate * nb_neurons + neuron
    const int8_t* recurrent_weights;  // index state * 3 * nb_neurons + gate * nb_neurons + neuron
    int nb_inputs;
    int nb_neurons;
    int activation;
};

struct RNNModel {
    const DenseLayer* input_dense;
    const GRULayer* vad_gru;
    const GRULayer* noise_gru;
    const GRULayer* denoise_gru;
    const DenseLayer* denoise_output;
    const DenseLayer* vad_output;
};

// The published model, compiled in from the kit's model data file.
const RNNModel& rnnoise_model_orig();
// SHA-256 (lower-case hex) of the model file the tables were made from.
const char* rnnoiseModelSha256ForTesting();

}  // namespace vrl::rnn
