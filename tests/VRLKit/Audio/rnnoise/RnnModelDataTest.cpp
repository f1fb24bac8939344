// The model weights are data: the committed file is the published model
// (checksums of the file and its licence), and the compiled tables are that
// file, value for value.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sstream>
#include <string>
#include <vector>

#include "VRLKit/Audio/rnnoise/RnnModel.h"
#include "tests/support/TestDataDir.h"

namespace {

// Hashes the model file and its licence, then parses the model's text and compares it number by
// number with the compiled tables. The second test walks the file with one running line index
// shared by the dense and gru lambdas. Each lambda must therefore consume exactly its own lines,
// and the layers must be visited in file order, or every later comparison reads the wrong line.
const std::string kDataDir = std::string(VRL_PROJECT_SOURCE_DIR) + "/VRLKit/Audio/rnnoise/data/";
// The same digest is expected from the file and from the compiled code, so a new model has to
// change the file, the compiled digest and this string together.
constexpr const char* kModelSha256 = "6b8943dc4a9b6b24425873992a44f29c0577503276456af46a8854774faeb294";
constexpr const char* kLicenceSha256 = "e2f59ff41d9d03adc3dcf3deff170f8c8cf4a6eb4a9b174762a7656d23200ffa";

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        // High half of the byte first: 0x6b becomes '6' and then 'b'. The digits are lower case,
        // as in the constants above.
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Reading stops at the first token that is not an integer, so damaged text gives a shorter list,
// which the size or header comparison then reports.
std::vector<int> numbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<int> out;
    int v;
    while (in >> v) out.push_back(v);
    return out;
}

void expectTable(const std::vector<int>& fromFile, const int8_t* table, size_t size, const char* name) {
    // The size check comes first because the loop indexes both sides up to size. A failed ASSERT
    // leaves only this helper, and the calling test goes on to the next table.
    ASSERT_EQ(fromFile.size(), size) << name;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(fromFile[i], table[i]) << name << "[" << i << "]";
}

}  // namespace

TEST(RnnModelData, FileAndLicenceAreThePublishedOnes) {
    const std::string model = vrltest::readFile(kDataDir + "rnnoise-orig.rnnn");
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(sha256Hex(model), kModelSha256);
    EXPECT_EQ(sha256Hex(vrltest::readFile(kDataDir + "LICENSE")), kLicenceSha256);
    EXPECT_STREQ(vrl::rnn::rnnoiseModelSha256ForTesting(), kModelSha256);
}

TEST(RnnModelData, CompiledTablesEqualTheFile) {
    std::istringstream in(vrltest::readFile(kDataDir + "rnnoise-orig.rnnn"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One leading line, three dense layers of three lines and three GRU layers of four: 1 + 9 + 12
    // = 22. The check also keeps lines[at++] in range below.
    ASSERT_EQ(lines.size(), 22u);
    const vrl::rnn::RNNModel& m = vrl::rnn::rnnoise_model_orig();
    size_t at = 1;
    auto dense = [&](const vrl::rnn::DenseLayer& d, const char* name) {
        EXPECT_EQ(numbers(lines[at++]),
                  (std::vector<int>{d.nb_inputs, d.nb_neurons, d.activation})) << name;
        expectTable(numbers(lines[at++]), d.input_weights,
                    static_cast<size_t>(d.nb_inputs * d.nb_neurons), name);
        expectTable(numbers(lines[at++]), d.bias, static_cast<size_t>(d.nb_neurons), name);
    };
    auto gru = [&](const vrl::rnn::GRULayer& g, const char* name) {
        EXPECT_EQ(numbers(lines[at++]),
                  (std::vector<int>{g.nb_inputs, g.nb_neurons, g.activation})) << name;
        // A GRU has two gates and a candidate state, so each neuron needs three sets of weights
        // and three biases. With 24 neurons, for example, the width is 72.
        const size_t width = static_cast<size_t>(3 * g.nb_neurons);
        expectTable(numbers(lines[at++]), g.input_weights, g.nb_inputs * width, name);
        expectTable(numbers(lines[at++]), g.recurrent_weights, g.nb_neurons * width, name);
        expectTable(numbers(lines[at++]), g.bias, width, name);
    };
    dense(*m.input_dense, "input_dense");
    gru(*m.vad_gru, "vad_gru");
    gru(*m.noise_gru, "noise_gru");
    gru(*m.denoise_gru, "denoise_gru");
    dense(*m.denoise_output, "denoise_output");
    dense(*m.vad_output, "vad_output");
    EXPECT_EQ(at, lines.size());
}
