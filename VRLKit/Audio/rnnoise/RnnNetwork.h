#pragma once
// The suppressor's recurrent network: 42 features of a frame in, 22 band
// gains and a voice probability out, advancing three recurrent states.

#include "VRLKit/Audio/rnnoise/RnnModel.h"

struct DenoiseState;

namespace vrl::rnn {

float tansig_approx(float x);
float sigmoid_approx(float x);

void rnn_compute_dense_(const DenseLayer& layer, float* output, const float* input);
// Updates `state` (layer.nb_neurons floats) in place.
void rnn_compute_gru_(const GRULayer& layer, float* state, const float* input);
// One frame through the whole network with the state's recurrent memories.
void compute_rnn(const RNNModel& model, DenoiseState* st, float* gains, float* vad,
                 const float* features);

}  // namespace vrl::rnn
