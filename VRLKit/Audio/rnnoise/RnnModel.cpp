/*
 * Holds the network's 8-bit weights as constant tables and wires them into one model made of
 * pointers. The macro turns each value list from the data include into an array, the layer
 * descriptions pair those arrays with their shapes, and kModel gathers the six layers. Callers get
 * it by reference from rnnoise_model_orig. Everything has static storage, so the pointers inside
 * last as long as the program and nobody frees them.
 */
#include "VRLKit/Audio/rnnoise/RnnModel.h"

// Made from the model data file at configure time (cmake/VRLRnnModel.cmake).
#include "VRLKit/Audio/rnnoise/RnnModelData.inc"

namespace vrl::rnn {
namespace {

// Each table is sized by its initialiser and checked against the layer shape,
// so a model file of another shape cannot compile.
#define VRL_RNN_TABLE(name, values, expected)                 \
    const int8_t name[] = {values};                           \
    static_assert(sizeof(name) == (expected), #name " has the wrong size")

// One row per input, one weight per neuron: 42 features by 24 neurons.
VRL_RNN_TABLE(input_dense_weights, VRL_RNN_INPUT_DENSE_WEIGHTS, 42 * 24);
VRL_RNN_TABLE(input_dense_bias, VRL_RNN_INPUT_DENSE_BIAS, 24);
// A GRU row holds three gate blocks, so its width is 3 * 24 = 72.
VRL_RNN_TABLE(vad_gru_weights, VRL_RNN_VAD_GRU_WEIGHTS, 24 * 72);
VRL_RNN_TABLE(vad_gru_recurrent_weights, VRL_RNN_VAD_GRU_RECURRENT_WEIGHTS, 24 * 72);
VRL_RNN_TABLE(vad_gru_bias, VRL_RNN_VAD_GRU_BIAS, 72);
// The 90 inputs are 24 dense outputs, 24 voice states and 42 features, joined in that order by
// compute_rnn.
VRL_RNN_TABLE(noise_gru_weights, VRL_RNN_NOISE_GRU_WEIGHTS, 90 * 144);
VRL_RNN_TABLE(noise_gru_recurrent_weights, VRL_RNN_NOISE_GRU_RECURRENT_WEIGHTS, 48 * 144);
VRL_RNN_TABLE(noise_gru_bias, VRL_RNN_NOISE_GRU_BIAS, 144);
// 114 inputs are 24 voice states, 48 noise states and 42 features; 288 is 3 * 96.
VRL_RNN_TABLE(denoise_gru_weights, VRL_RNN_DENOISE_GRU_WEIGHTS, 114 * 288);
VRL_RNN_TABLE(denoise_gru_recurrent_weights, VRL_RNN_DENOISE_GRU_RECURRENT_WEIGHTS, 96 * 288);
VRL_RNN_TABLE(denoise_gru_bias, VRL_RNN_DENOISE_GRU_BIAS, 288);
VRL_RNN_TABLE(denoise_output_weights, VRL_RNN_DENOISE_OUTPUT_WEIGHTS, 96 * 22);
VRL_RNN_TABLE(denoise_output_bias, VRL_RNN_DENOISE_OUTPUT_BIAS, 22);
VRL_RNN_TABLE(vad_output_weights, VRL_RNN_VAD_OUTPUT_WEIGHTS, 24);
VRL_RNN_TABLE(vad_output_bias, VRL_RNN_VAD_OUTPUT_BIAS, 1);

#undef VRL_RNN_TABLE

// The shapes here are separate literals that the size asserts above do not see, so change both
// together.
const DenseLayer input_dense = {input_dense_bias, input_dense_weights, 42, 24, kActivationTanh};
const GRULayer vad_gru = {vad_gru_bias, vad_gru_weights, vad_gru_recurrent_weights,
                          24, 24, kActivationRelu};
const GRULayer noise_gru = {noise_gru_bias, noise_gru_weights, noise_gru_recurrent_weights,
                            90, 48, kActivationRelu};
const GRULayer denoise_gru = {denoise_gru_bias, denoise_gru_weights,
                              denoise_gru_recurrent_weights, 114, 96, kActivationRelu};
const DenseLayer denoise_output = {denoise_output_bias, denoise_output_weights, 96, 22,
                                   kActivationSigmoid};
const DenseLayer vad_output = {vad_output_bias, vad_output_weights, 24, 1, kActivationSigmoid};

const RNNModel kModel = {&input_dense, &vad_gru, &noise_gru, &denoise_gru, &denoise_output,
                         &vad_output};

}  // namespace

const RNNModel& rnnoise_model_orig() { return kModel; }

const char* rnnoiseModelSha256ForTesting() { return VRL_RNN_MODEL_SHA256; }

}  // namespace vrl::rnn
