/*
 * Feeds configuration texts to the parser and checks the LexState it fills: the channels and
 * devices in result, the error code, and the line reached. The built-in and fallback texts are
 * parsed after their placeholders are replaced, as the parser is given finished text. The other
 * tests use small hand-written texts to fix the error for each kind of mistake, the loose spelling
 * of keys and values, and the way indentation decides which channel or device a key belongs to. No
 * logger is started and no file is opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "VRLSdwan/Utils/VRLFNlog/FNLogDefaultConfig.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogParser.h"

namespace {

using namespace FNLog;

// The caller supplies the state because the result and the line number are read from it after the
// call. Each parse in these tests gets a new one.
int parse(LexState& ls, const std::string& text) { return ParseLogger(ls, text.data(), text.size()); }

// Replaces each placeholder wherever it occurs. The search restarts from the beginning after a
// replacement, so a value must not contain its own token or the loop would not end.
std::string filled(std::string text) {
    for (auto [token, value] : {std::pair<std::string, std::string>{"$FLOGPATHPRE", "/var/data/"},
                                {"$STDOUTLEVEL", "warning"}}) {
        for (size_t p = text.find(token); p != std::string::npos; p = text.find(token)) text.replace(p, token.size(), value);
    }
    return text;
}

// Values as the parser stores them: limits in bytes, so "25 m" is 25000000, and file templates
// with tokens such as $PNAME still unexpanded.
struct DeviceExpect {
    int out_type;
    long long priority;
    const char* file;
    const char* dir;
    long long limit;
    long long rollback;
};

// Also demands that the device is enabled, so it suits only devices whose text has a disable line
// set to false.
void expectDevice(const DeviceConfig& d, const DeviceExpect& e, int id) {
    SCOPED_TRACE("device " + std::to_string(id));
    EXPECT_EQ(d.device_id, id);
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.out_type, e.out_type);
    EXPECT_EQ(d.priority, e.priority);
    EXPECT_STREQ(d.file_template, e.file);
    EXPECT_STREQ(d.directory, e.dir);
    EXPECT_EQ(d.limit_size, e.limit);
    EXPECT_EQ(d.rollback, e.rollback);
}

TEST(FNLogParser, BuiltInTextGivesTwoChannelsOfThreeDevices) {
    // Pins the exact length of the built-in text, so an edit to that text needs a new number here.
    EXPECT_EQ(DefaultConfigText().size(), 1301u);
    LexState ls;
    ASSERT_EQ(parse(ls, filled(DefaultConfigText())), PEC_NONE);
    const LoggerConfig& c = ls.result;
    ASSERT_EQ(c.channel_size, 2);
    EXPECT_FALSE(c.hot_update);
    EXPECT_EQ(c.channels[0].channel_type, CHANNEL_ASYNC);
    EXPECT_EQ(c.channels[1].channel_type, CHANNEL_SYNC);
    ASSERT_EQ(c.channels[0].device_size, 3);
    ASSERT_EQ(c.channels[1].device_size, 3);
    expectDevice(c.channels[0].devices[0], {DEVICE_OUT_FILE, 2, "$PNAME", "/var/data/", 25000000, 4}, 0);
    expectDevice(c.channels[0].devices[1], {DEVICE_OUT_FILE, 3, "$PNAME_error", "/var/data/", 5000000, 4}, 1);
    // The 3 comes from the "warning" that filled() puts in for the console level. A screen device
    // has no template, directory, limit or depth, so those stay empty or 0.
    expectDevice(c.channels[0].devices[2], {DEVICE_OUT_SCREEN, 3, "", "", 0, 0}, 2);
    expectDevice(c.channels[1].devices[0], {DEVICE_OUT_FILE, 0, "$PNAME_sync", "/var/data/", 10000000, 4}, 0);
    expectDevice(c.channels[1].devices[1], {DEVICE_OUT_FILE, 2, "$PNAME_sync_info", "/var/data/", 10000000, 4}, 1);
    expectDevice(c.channels[1].devices[2], {DEVICE_OUT_SCREEN, 3, "", "", 0, 0}, 2);
}

// A file device with an empty directory parses without error here, although the engine opens no
// file for it.
TEST(FNLogParser, FallbackTextHasNoDirectoriesAndLargerLimits) {
    LexState ls;
    ASSERT_EQ(parse(ls, filled(FallbackConfigText())), PEC_NONE);
    const LoggerConfig& c = ls.result;
    ASSERT_EQ(c.channel_size, 2);
    expectDevice(c.channels[0].devices[0], {DEVICE_OUT_FILE, 2, "$PNAME", "", 100000000, 4}, 0);
    // The error file's level is 4 here but 3 in the built-in text.
    expectDevice(c.channels[0].devices[1], {DEVICE_OUT_FILE, 4, "$PNAME_error", "", 100000000, 4}, 1);
    // The console takes the console level here too.
    expectDevice(c.channels[0].devices[2], {DEVICE_OUT_SCREEN, 3, "", "", 0, 0}, 2);
    expectDevice(c.channels[1].devices[0], {DEVICE_OUT_FILE, 0, "$PNAME_sync", "", 100000000, 4}, 0);
    expectDevice(c.channels[1].devices[1], {DEVICE_OUT_FILE, 2, "$PNAME_sync_info", "", 100000000, 4}, 1);
    expectDevice(c.channels[1].devices[2], {DEVICE_OUT_SCREEN, 3, "", "", 0, 0}, 2);
}

TEST(FNLogParser, BadTextsYieldTheirErrorAndLine) {
    const std::string ch0 = "- channel: 0\n";
    const std::string dev0 = ch0 + "    -device: 0\n";
    struct Case {
        const char* what;
        std::string text;
        int error;
        int line;
    };
    const Case cases[] = {
        {"percent in a value", dev0 + "        path: /a%b\n", PEC_ILLEGAL_CHARACTER, 3},
        {"value starting with a dash", dev0 + "        path: -x\n", PEC_ILLEGAL_CHARACTER, 3},
        {"key followed by a digit", ch0 + "    sync1: sync\n", PEC_ILLEGAL_CHARACTER, 2},
        {"upper-case key", dev0 + "        Priority: info\n", PEC_ILLEGAL_KEY, 3},
        {"one-letter key", ch0 + "    s: sync\n", PEC_ILLEGAL_KEY, 2},
        {"unknown key", ch0 + "    xyz: 1\n", PEC_ILLEGAL_KEY, 2},
        {"nothing after the colon", dev0 + "        file:\n", PEC_NOT_CLOSURE, 3},
        {"key without colon", ch0 + "    sync\n", PEC_NOT_CLOSURE, 2},
        {"lone dash", ch0 + "    -\n", PEC_NOT_CLOSURE, 2},
        {"udp without address", dev0 + "        udp_addr: port\n", PEC_ILLEGAL_ADDR_IP, 3},
        {"udp without port", dev0 + "        udp_addr: 127.0.0.1\n", PEC_ILLEGAL_ADDR_PORT, 3},
        {"channel key in a device", dev0 + "        sync: sync\n", PEC_UNDEFINED_DEVICE_KEY, 3},
        {"out_type none", dev0 + "        out_type: null\n", PEC_UNDEFINED_DEVICE_TYPE, 3},
        {"device key in a channel", ch0 + "    file: a\n", PEC_UNDEFINED_CHANNEL_KEY, 2},
        {"device at top level", "-device: 0\n", PEC_UNDEFINED_GLOBAL_KEY, 1},
        {"device not a list item", ch0 + "    device: 0\n", PEC_DEVICE_NOT_ARRAY, 2},
        {"device id out of sequence", ch0 + "    -device: 1\n", PEC_DEVICE_INDEX_NOT_SEQUENCE, 2},
        {"channel not a list item", "channel: 0\n", PEC_CHANNEL_NOT_ARRAY, 1},
        {"third channel", "- channel: 0\n- channel: 1\n- channel: 2\n", PEC_CHANNEL_INDEX_OUT_MAX, 3},
        {"channel 1 first", "- channel: 1\n", PEC_CHANNEL_INDEX_NOT_SEQUENCE, 1},
        {"no channel", "# nothing\nhot_update: false\n", PEC_NO_ANY_CHANNEL, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LexState ls;
        EXPECT_EQ(parse(ls, c.text), c.error);
        // A missing channel is known only once the whole text has been read, so there is no single
        // line to blame and the line is not compared.
        if (c.error != PEC_NO_ANY_CHANNEL) {
            EXPECT_EQ(ls.line_number, c.line);
        }
    }

    std::string many = ch0;
    // The <= makes one device more than allowed. The ids run in order from 0, so the parser meets
    // the limit and not the sequence error.
    for (int i = 0; i <= kMaxDevices; ++i) many += "    -device: " + std::to_string(i) + "\n";
    LexState ls;
    EXPECT_EQ(parse(ls, many), PEC_DEVICE_INDEX_OUT_MAX);
}

// Shortened and full spellings such as prio and priority, or warn and warning, must give the same
// result. The text also starts with a UTF-8 byte order mark and uses CR LF line ends, and neither
// may end up in a key or value.
TEST(FNLogParser, KeysAndValuesAreReadByTheirFirstLetters) {
    const std::string text =
        "\xEF\xBB\xBF- channel: 0\r\n"
        "    prio: debug\r\n"
        "    -device: 0\r\n"
        "        prio: info\r\n"
        "        disable: false\r\n"
        "        out_type: screen\r\n"
        "    -device: 1\r\n"
        "        priority: warning\r\n"
        "        out_type: udp\r\n"
        "        udp_addr: 127.0.0.1:9999\r\n"
        "    -device: 2\r\n"
        "        priority: warn\r\n"
        "        disable: true\r\n"
        "        out_type: FILE\r\n"
        "        file: \"" + std::string(49, 'x') + "\"\r\n"
        "        path: /tmp/x y \r\n"
        "        category: 5\r\n"
        "        category_extend: 3\r\n"
        "    -device: 3\r\n"
        "        priority: trace\r\n"
        "        limit_size: 25 m #only support M byte\r\n"
        "        rollback: 4\r\n"
        "hot_update: true\r\n";
    LexState ls;
    ASSERT_EQ(parse(ls, text), PEC_NONE);
    const ChannelConfig& c = ls.result.channels[0];
    // The hot_update line comes after device 3 but starts in the first column, so it closes the
    // device and the channel and is read as a global key.
    EXPECT_TRUE(ls.result.hot_update);
    EXPECT_EQ(ls.line_number, 23);  // CR LF counts once
    EXPECT_EQ(c.priority, PRIORITY_DEBUG);
    ASSERT_EQ(c.device_size, 4);
    EXPECT_EQ(c.devices[0].priority, PRIORITY_INFO);
    EXPECT_TRUE(c.devices[0].enabled);
    EXPECT_EQ(c.devices[1].priority, PRIORITY_WARN);
    EXPECT_EQ(c.devices[1].out_type, DEVICE_OUT_UDP);
    // The bytes 7F 00 00 01 in memory read as 0x0100007F on a little-endian machine. Port 9999 is
    // 0x270F, and its swapped bytes give 0x0F27.
    EXPECT_EQ(c.devices[1].udp_addr, 0x0100007FLL);  // network byte order
    EXPECT_EQ(c.devices[1].udp_port, 0x0F27LL);
    EXPECT_FALSE(c.devices[1].enabled);  // no disable line
    EXPECT_EQ(c.devices[2].priority, PRIORITY_WARN);
    EXPECT_FALSE(c.devices[2].enabled);
    EXPECT_EQ(c.devices[2].out_type, DEVICE_OUT_FILE);
    // An over-long template is not an error: the parse succeeds and the field stays empty.
    EXPECT_STREQ(c.devices[2].file_template, "");  // 49 characters: ignored
    // Spaces inside and at the end of an unquoted value are kept; only the line end is cut off.
    EXPECT_STREQ(c.devices[2].directory, "/tmp/x y ");
    EXPECT_EQ(c.devices[2].category, 5);
    EXPECT_EQ(c.devices[2].category_extend, 3);
    EXPECT_EQ(c.devices[3].priority, PRIORITY_TRACE);
    // The text after # is skipped, and 25 m is 25 times 1,000,000, not 1,048,576.
    EXPECT_EQ(c.devices[3].limit_size, 25000000);
    EXPECT_EQ(c.devices[3].rollback, 4);
}

TEST(FNLogParser, IndentationEndsChannelsAndDevices) {
    // A 48-character template is kept; a line no deeper than the channel ends it.
    const std::string tmpl(48, 'f');
    // The sync line is indented by two, like the device line, so it closes the device and belongs
    // to the channel. Read as a device key it would give PEC_UNDEFINED_DEVICE_KEY.
    const std::string text = "- channel: 0\n  -device: 0\n    file: " + tmpl + "\n  sync: sync\n- channel: 1\n";
    LexState ls;
    ASSERT_EQ(parse(ls, text), PEC_NONE);
    EXPECT_EQ(ls.result.channel_size, 2);
    EXPECT_EQ(ls.result.channels[0].channel_type, CHANNEL_SYNC);
    EXPECT_EQ(std::string(ls.result.channels[0].devices[0].file_template), tmpl);
    // A channel without devices is accepted.
    EXPECT_EQ(ls.result.channels[1].device_size, 0);
    // A directory of 199 characters is ignored.
    LexState ls2;
    // The slash and 198 letters make 199 characters. As with a long template, the value is dropped
    // and the parse still succeeds.
    ASSERT_EQ(parse(ls2, "- channel: 0\n  -device: 0\n    path: /" + std::string(198, 'd') + "\n"), PEC_NONE);
    EXPECT_STREQ(ls2.result.channels[0].devices[0].directory, "");
}

}  // namespace
