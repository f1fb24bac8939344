/*
 * Checks OXGZip's packing and unpacking against independent tools: python3's zlib, the gzip
 * command and zlib itself. Sample data is packed in memory or handed over through two files in a
 * per-test directory, then compared byte for byte after the round trip. Failures show up as a
 * packed length of 0 or a null inflated pointer, with messages on stdout that some tests capture.
 * The python3, sh and gzip commands must be available to run it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "VRLSdwan/Utils/OXGZip.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestDataDir.h"

namespace {

using vrltest::runCommand;

// Text that compresses like a real-time report, plus incompressible bytes.
std::string sampleData(size_t textRepeats, size_t randomBytes) {
    std::string s;
    for (size_t i = 0; i < textRepeats; ++i) {
        s += "{\"id\":" + std::to_string(i) + ",\"ts\":1700000000000,\"type\":\"rtr\",\"body\":{\"rtt\":42}}";
    }
    // The cast keeps only the low byte of each random number, so every byte value can occur, zero
    // included.
    for (size_t i = 0; i < randomBytes; ++i) s += static_cast<char>(vrl::Random::fastRandom());
    return s;
}

std::string deflateRaw(const std::string& in, float level = -1.0f) {
    // Sized by the bound, so that even data which grows when packed fits.
    std::string out(OXGZip::deflateBoundOf(in.size()), '\0');
    const uint64_t n = OXGZip::gzippedDataWithCompressionLevel(level, boost::asio::buffer(in),
                                                               boost::asio::buffer(&out[0], out.size()));
    // The return value is the packed length. A failure returns 0 and so gives an empty string.
    out.resize(n);
    return out;
}

std::string asString(const OXGZip::Inflated& r) {
    // Built from pointer and length, since the data may hold zero bytes. A failed inflate also
    // reads as an empty string, so tests that expect failure check the pointer instead.
    return r.first ? std::string(reinterpret_cast<const char*>(r.first.get()), r.second) : std::string();
}

class OXGZipTest : public testing::Test {
protected:
    // A fixed seed gives each test the same bytes on every run.
    void SetUp() override { vrl::Random::seed(2024); }
    // Runs a python3 snippet with IN and OUT bound to two files of the test's directory.
    void python(const std::string& code) {
        std::string output;
        // With -c, argv[0] is "-c" itself, so the two paths arrive as argv[1] and argv[2].
        // ASSERT_EQ needs a void function and on failure leaves only this helper, not the calling
        // test.
        ASSERT_EQ(runCommand({"python3", "-c", "import sys,zlib\nIN,OUT=sys.argv[1],sys.argv[2]\n" + code,
                              dir.file("in"), dir.file("out")},
                             &output),
                  0)
            << code << output;
    }
    vrltest::TestDataDir dir;
};

TEST_F(OXGZipTest, RawDeflateInflatesInPythonZlib) {
    for (const float level : {-1.0f, 0.0f, 0.5f, 1.0f}) {
        const std::string data = sampleData(300, 700);
        const std::string packed = deflateRaw(data, level);
        ASSERT_GT(packed.size(), 0u);
        ASSERT_TRUE(vrltest::writeFile(dir.file("in"), packed));
        // Window bits of -15 mean raw deflate without header or checksum. Python raises no error
        // on a stream that merely stops early, so d.eof is what proves the final block was
        // written.
        python("d=zlib.decompressobj(-15)\nout=d.decompress(open(IN,'rb').read())\nassert d.eof\n"
               "open(OUT,'wb').write(out)");
        EXPECT_EQ(vrltest::readFile(dir.file("out")), data) << level;
    }
}

TEST_F(OXGZipTest, InflatesWhatPythonAndGzipProduce) {
    const std::string data = sampleData(2000, 3000);
    ASSERT_TRUE(vrltest::writeFile(dir.file("in"), data));

    // The three packers all write the same OUT file, so each result is read back before the next
    // one runs.
    python("c=zlib.compressobj(9,zlib.DEFLATED,-15)\nopen(OUT,'wb').write(c.compress(open(IN,'rb').read())+c.flush())");
    const std::string raw = vrltest::readFile(dir.file("out"));
    python("open(OUT,'wb').write(zlib.compress(open(IN,'rb').read()))");
    const std::string zlibWrapped = vrltest::readFile(dir.file("out"));
    // The extra "sh" becomes $0, which leaves the two paths as $1 and $2.
    ASSERT_EQ(runCommand({"sh", "-c", "gzip -c \"$1\" > \"$2\"", "sh", dir.file("in"), dir.file("out")}), 0);
    const std::string gzipFile = vrltest::readFile(dir.file("out"));

    // Raw inflate takes raw deflate only; the header-detecting one takes both wrappers only.
    EXPECT_EQ(asString(OXGZip::gunzippedData(boost::asio::buffer(raw))), data);
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::buffer(zlibWrapped)).first, nullptr);
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::buffer(gzipFile)).first, nullptr);
    EXPECT_EQ(asString(OXGZip::gunzippedData2(boost::asio::buffer(zlibWrapped))), data);
    EXPECT_EQ(asString(OXGZip::gunzippedData2(boost::asio::buffer(gzipFile))), data);
    EXPECT_EQ(OXGZip::gunzippedData2(boost::asio::buffer(raw)).first, nullptr);
}

TEST_F(OXGZipTest, LevelArgumentMapsToZlibLevels) {
    const struct {
        float level;
        int zlib;
    } cases[] = {{-1.0f, -1}, {-0.5f, -1}, {0.0f, 0}, {0.05f, 0}, {0.06f, 1}, {0.67f, 6}, {1.0f, 9}};
    for (const auto& c : cases) EXPECT_EQ(OXGZip::zlibLevel(c.level), c.zlib) << c.level;
    // The default and 0.67 are the same zlib level, so the same bytes.
    const std::string data = sampleData(200, 100);
    EXPECT_EQ(deflateRaw(data, -1.0f), deflateRaw(data, 0.67f));
}

TEST_F(OXGZipTest, DeflateThatDoesNotFitIsAFailure) {
    const std::string incompressible = sampleData(0, 4096);
    // An area as long as the input cannot hold deflate's framing of random bytes.
    std::string area(incompressible.size(), 'Z');
    testing::internal::CaptureStdout();
    EXPECT_EQ(OXGZip::gzippedDataWithCompressionLevel(-1, boost::asio::buffer(incompressible),
                                                      boost::asio::buffer(&area[0], area.size())),
              0u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("OXGZip"), std::string::npos);
    // Sized with the bound, the same input compresses and round-trips.
    const std::string packed = deflateRaw(incompressible);
    // Random bytes grow when packed, because the block framing comes on top of the 4096 bytes.
    ASSERT_GT(packed.size(), incompressible.size());
    EXPECT_EQ(asString(OXGZip::gunzippedData(boost::asio::buffer(packed))), incompressible);

    // Nothing to compress, or nowhere to put it: 0, and the output is untouched.
    std::string out(64, 'Z');
    EXPECT_EQ(OXGZip::gzippedDataWithCompressionLevel(-1, boost::asio::const_buffer(),
                                                      boost::asio::buffer(&out[0], out.size())),
              0u);
    EXPECT_EQ(out, std::string(64, 'Z'));
    EXPECT_EQ(OXGZip::gzippedDataWithCompressionLevel(-1, boost::asio::buffer(incompressible),
                                                      boost::asio::mutable_buffer()),
              0u);
    testing::internal::CaptureStdout();
    // Level 1.0 already maps to zlib's highest level, 9, so 2.0 is out of range and the stream
    // cannot be set up. The whole output is compared, which also pins that no newline follows.
    EXPECT_EQ(OXGZip::gzippedDataWithCompressionLevel(2.0f, boost::asio::buffer(incompressible),
                                                      boost::asio::buffer(&out[0], out.size())),
              0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OXGZip: def init2 failed");
}

TEST_F(OXGZipTest, InflateGrowsThenStopsAtItsCap) {
    // 100 KiB of zeros expands far beyond four times its packed size.
    const std::string zeros(100 * 1024, '\0');
    const OXGZip::Inflated grown = OXGZip::gunzippedData(boost::asio::buffer(deflateRaw(zeros)));
    EXPECT_EQ(grown.second, zeros.size());
    EXPECT_EQ(asString(grown), zeros);

    // The cap is inclusive: exactly kMaxInflatedBytes is accepted, and one byte more, below,
    // yields a null pointer and length 0.
    const std::string atCap(OXGZip::kMaxInflatedBytes, 'a');
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::buffer(deflateRaw(atCap))).second, atCap.size());

    testing::internal::CaptureStdout();
    const std::string overCap(OXGZip::kMaxInflatedBytes + 1, 'a');
    const OXGZip::Inflated over = OXGZip::gunzippedData(boost::asio::buffer(deflateRaw(overCap)));
    EXPECT_EQ(over.first, nullptr);
    EXPECT_EQ(over.second, 0u);
    // A small bomb: 16 MiB of zeros in about 16 KiB never gets past the cap.
    const std::string bomb(16u << 20, '\0');
    std::string gz(compressBound(bomb.size()), '\0');
    // Goes in as the room available and comes back as the length written, so only gzLen bytes of
    // gz are passed on.
    uLongf gzLen = gz.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&gz[0]), &gzLen, reinterpret_cast<const Bytef*>(bomb.data()),
                       bomb.size()),
              Z_OK);
    // compress() writes a zlib header, which only the header-detecting inflater accepts. With the
    // raw one the test would fail for the wrong reason.
    EXPECT_EQ(OXGZip::gunzippedData2(boost::asio::buffer(gz.data(), gzLen)).first, nullptr);
    testing::internal::GetCapturedStdout();

    // A caller may ask for a smaller cap.
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::buffer(deflateRaw(zeros)), 1000).first, nullptr);
}

TEST_F(OXGZipTest, DamagedInputFailsWithoutCrashing) {
    const std::string data = sampleData(500, 500);
    const std::string packed = deflateRaw(data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::const_buffer()).first, nullptr);
    // Half a stream has no final block, so what was decoded up to there is not returned.
    EXPECT_EQ(OXGZip::gunzippedData(boost::asio::buffer(packed.data(), packed.size() / 2)).first, nullptr);
    // Seeded corruptions: flipped bytes, cuts and garbage. A corrupted
    // stream may still decode to something; it must never crash or overrun.
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from the intact stream, so damage does not pile up.
        std::string bad = packed;
        const int flips = 1 + static_cast<int>(vrl::Random::fastRandom() % 8);
        for (int f = 0; f < flips; ++f) {
            bad[vrl::Random::fastRandom() % bad.size()] = static_cast<char>(vrl::Random::fastRandom());
        }
        // The new length is between 1 and the full size. Empty input is covered separately above.
        bad.resize(1 + vrl::Random::fastRandom() % bad.size());
        const OXGZip::Inflated r1 = OXGZip::gunzippedData(boost::asio::buffer(bad));
        const OXGZip::Inflated r2 = OXGZip::gunzippedData2(boost::asio::buffer(bad));
        EXPECT_LE(r1.second, OXGZip::kMaxInflatedBytes);
        EXPECT_LE(r2.second, OXGZip::kMaxInflatedBytes);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("OXGZip: unzip end by status:"), std::string::npos);
}

}  // namespace
